#pragma once
// What the tools say when a model file (a capture) doesn't load because of the JSON
// reader: the engine passes the reader's own text on ("[json.exception.type_error.302]
// type must be number, but is string"), which names neither the member nor the file's
// terms. The tools say which member is wrong and what it should hold, looking at the
// document themselves, and keep the reader's text as a detail. Plain C++, shared by
// every tool that loads a model.

#include <cstdint>
#include <string>

namespace velvane::io
{
// The largest model file the engine and the capture reader load: 64 MiB.
constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t { 64 } << 20;

// Why the model file at `path` can't be loaded, before anything reads it: what
// inputProblem says ("File not found", "it is a pipe, not a file"...), or that it is
// larger than kMaxModelFileBytes, in the capture reader's words with the limit; empty
// when it may be loaded.
std::string modelFileProblem(const std::string& path);

// `failure` (an engine's or the capture reader's message about the document `text`)
// with the JSON reader's part said in the document's own terms, followed by the
// reader's text in brackets: "Couldn't read the capture: "config"."channels" must be
// a whole number, but is a string (the JSON reader said: [json.exception...] ...)".
// A failure that doesn't come from the JSON reader is returned as it is.
std::string explainModelFailure(const std::string& text, const std::string& failure);

// The same for the model file at `path`, which is read again only when the failure
// comes from the JSON reader; `failure` as it is when the file can't be read again.
// The capture reader's refusal of a file too large gets the limit.
std::string explainModelFileFailure(const std::string& path, const std::string& failure);
} // namespace velvane::io
