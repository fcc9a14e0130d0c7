#pragma once

#include <juce_core/juce_core.h>

#include <memory>

// The byte-level parts of the saved state, kept apart from the processor so that the
// checks on hostile input can be read (and tested) on their own.
namespace velvane::state
{
// The XML of a state block in the framework's binary form ("VC2!", a 32-bit length,
// the text, a zero byte), or null when the block is too short, has another magic, gives
// a length of 0 or less, holds no parsable XML, or holds XML that no saved state of this
// plug-in can be: a document type or comment (the parser would expand entities from
// it) or elements nested deeper than a state's two levels allow (the parser recurses
// once per level).
std::unique_ptr<juce::XmlElement> parseStateBlock(const void* data, int sizeInBytes);

} // namespace velvane::state
