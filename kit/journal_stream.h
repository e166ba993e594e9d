// Lines on standard error for the journal.
//
// Under systemd, standard error of a service is a stream to journald, which
// takes a "<N>" at the start of a line as the line's syslog priority. journald
// names that stream in JOURNAL_STREAM ("DEVICE:INODE"); only when standard error
// is still that very stream do lines get the prefix, so that a terminal or a
// file that a child's standard error was redirected to stays as it was.
#pragma once

#include <cstdio>
#include <string>

namespace journal {

enum class Priority { Error = 3, Warning = 4, Notice = 6 };

// Whether `stream` ("DEVICE:INODE", as in JOURNAL_STREAM; null or empty: not
// under journald) names the file open on descriptor `fd`.
bool names_descriptor(const char* stream, int fd);

// Decides once, from JOURNAL_STREAM and standard error, whether lines on
// standard error carry their priority. Call before any thread writes to it.
void detect();
bool prefixing();

// `text` with "<N>" before each of its lines when prefixing, else as it is; no
// final line break.
std::string with_priority(Priority priority, const std::string& text);
// Writes `text` and a line break to `f`, which goes where standard error goes,
// with the priority prefix when prefixing, and flushes.
void write_line(std::FILE* f, Priority priority, const std::string& text);

}  // namespace journal
