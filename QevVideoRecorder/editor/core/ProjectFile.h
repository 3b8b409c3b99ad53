#pragma once

#include "EditProject.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The text of project.json on the editor's fast path. A two-hour transcript is some 20,000 word
// objects; building and walking a general JSON tree for them costs tens of milliseconds each way,
// so the word and cut arrays are written and read directly. Everything else goes through the
// general coders, and anything the fast reader is not sure about is left to the general path.
namespace qev::project_file {

// The pretty-printed, key-sorted text of the project (the same JSON as the general encoder);
// none when the project cannot be encoded (a number that is not finite).
std::optional<std::string> write(const EditProject& project);

// Decodes file text with the word and cut arrays read directly. None when it cannot decide:
// the caller then decodes the general way, which also gives every failure its answer. Whenever
// it returns a project, it is the one the general decoding gives. None as well once `stop` is
// requested: it is asked every few thousand words, so a large file's reading ends within
// milliseconds.
std::optional<EditProject> readFast(std::string_view text, std::stop_token stop = {});

// The project's JSON without its "words" and "cuts" members.
Json encodeOutline(const EditProject& project);

// Decodes file text the general way: stored members laid over a new project's, one level deep,
// then decoded strictly. None once `stop` is requested (asked between the parse and the decoding).
std::optional<EditProject> readGeneral(std::string_view text, std::stop_token stop = {});

// The words the fast reader has read since the process started, counted in steps of a few
// thousand (tests see how far a stopped load got).
std::uint64_t wordsRead();

}  // namespace qev::project_file
