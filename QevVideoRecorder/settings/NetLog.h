#pragma once

#include <filesystem>
#include <string>

namespace qev {

// The diagnostic log: each line is appended to "net.log" in the application-support
// folder as "<ISO 8601 UTC time> [<pid>] <text>". Writing never blocks the caller and never
// fails visibly; all file work happens on the serial queue "qev.netlog".
namespace NetLog {

// Queues `text` for appending and returns at once. Any thread.
void write(std::string text);

// Waits until every line queued so far has been handled (tests, orderly shutdown).
void flush();

// The log file: the application-support folder + "net.log". The first call creates the
// application-support folder when it is missing; the location is then fixed for the process.
// The folder and the file are the user's alone (0700, 0600): made so, and narrowed when found
// open to others (the folder at the first call, the file whenever it is opened).
std::filesystem::path location();

// Forgets the fixed location so the next line computes it again from Paths (tests only).
void resetLocationForTesting();

}  // namespace NetLog

}  // namespace qev
