// Console events: an interrupt from the terminal ends the process at once,
// and a client that goes away shows as a failed write, not as a signal.
#pragma once

namespace base {

// Installs the handling; call it before anything else runs. Interrupt and
// quit end the process at once with exit status 2, writing nothing; hang-up
// and terminate keep their default; a broken pipe is ignored.
void installConsoleHandling();

}  // namespace base
