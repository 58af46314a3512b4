#pragma once
// The HTTP API's requests as command words. A device command is posted as
// a JSON object of named fields, which the command's form (CommandTable.h)
// puts in the order its words go: "ID" is the device of the path, "name"
// a required field, "[name]" an optional one, "[name...]" an array. A
// field the form does not name is refused, and so is a missing one, one of
// the wrong type, and a text holding a blank or a control character (it
// would not be one word of the command: the same command typed would
// differ). Numbers become decimal words, booleans "on"/"off".
//
// The device list's query (?state=&prefix=&after=&offset=&limit=) becomes
// the devices command's KEY=VALUE words; unknown keys are refused.
//
// Thread safety: stateless functions.

#include <string>

#include "CommandTable.h"

namespace vek {
namespace gateway {

// `body` is the request's body (empty: no fields). True with `words`
// (the command's name first), or false with `error`.
bool form_words(const Command& command, const std::string& deviceId, const std::string& body, Words& words,
                std::string& error);

// The names of a form's fields, in order, with "ID" left out (for the API
// description and the console).
std::vector<std::string> form_fields(const char* form);

// A query string ("a=1&b=x") as KEY=VALUE words, each key among `allowed`;
// values percent-decoded ('+' is a blank). False with `error`.
bool query_words(const std::string& query, const std::vector<std::string>& allowed, Words& words,
                 std::string& error);

}  // namespace gateway
}  // namespace vek
