#pragma once
// What the tools say when a model file (a capture) doesn't load because of the JSON
// reader: the engine passes the reader's own text on ("[json.exception.type_error.302]
// type must be number, but is string"), which names neither the member nor the file's
// terms. The tools say which member is wrong and what it should hold, looking at the
// document themselves, and keep the reader's text as a detail. Plain C++, shared by
// every tool that loads a model.

#include <string>

namespace velvane::io
{
// `failure` (an engine's or the capture reader's message about the document `text`)
// with the JSON reader's part said in the document's own terms, followed by the
// reader's text in brackets: "Couldn't read the capture: "config"."channels" must be
// a whole number, but is a string (the JSON reader said: [json.exception...] ...)".
// A failure that doesn't come from the JSON reader is returned as it is.
std::string explainModelFailure(const std::string& text, const std::string& failure);

// The same for the model file at `path`, which is read again only when the failure
// comes from the JSON reader; `failure` as it is when the file can't be read again.
std::string explainModelFileFailure(const std::string& path, const std::string& failure);
} // namespace velvane::io
