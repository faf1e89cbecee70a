#pragma once
// Wires the text module (context detection, formatter, paster) into the
// controller's services over the platform's workspace, clipboard and
// keyboard. Called once while the application is put together.

#include "app/ports.h"
#include "platform/platform.h"
#include "text/formatter.h"
#include "text/paster.h"

namespace tesk::app {

struct TextServiceOptions {
    text::FormatterOptions formatter;  // key, base URL and waits; the configured ones by default
    text::PasteOptions paster;         // the paster's waits
};

// Sets services.detect_context, format_text and paste_text. The platform's
// objects must outlive the services.
void wire_text_services(AppServices& services, const platform::Platform& platform,
                        TextServiceOptions options = {});

}  // namespace tesk::app
