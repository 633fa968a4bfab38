// Closes the library's message box by itself after a delay.
#pragma once

#include "win/types.h"

// Starts a worker of the lowest priority that, after 1 s, looks for up to 8 s
// for an open "#32770" box captioned with the library's name, waits out the
// rest of delayMs and answers the box with IDRETRY. Start it just before the
// box is shown: the box then stays up about 1 s + delayMs. It may close any of
// the library's boxes that is up at that moment. Closers still running when
// the process exits (or the library is unloaded) are stopped.
void StartMessageBoxCloser(DWORD delayMs);
