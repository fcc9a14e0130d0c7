#pragma once
// The standard descriptors of a tool started with some of them closed (`2>&-`, `>&-`,
// `0<&-`, as a cron job or a careless script leaves them). The first file the tool
// opened would otherwise take the lowest free descriptor, so that the tool's notes (or
// its status lines) would be written into its own output. Plain C++ and POSIX, so that
// the tools built without the framework use it too.

namespace velvane::io
{
// Puts /dev/null on every one of descriptors 0, 1 and 2 that is closed, opened the other
// way round (standard input for writing only, standard output and error for reading
// only), so that nothing else takes them and a write to a closed standard output still
// fails, as it would have. Call it first in main, before anything opens a file or starts
// a thread. False when one can't be opened: the tool can then write no word, and ends.
bool openStandardStreams();

// True when standard output was closed when the tool started.
bool standardOutputClosedAtStart();
} // namespace velvane::io
