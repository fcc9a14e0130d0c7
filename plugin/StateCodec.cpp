#include "plugin/StateCodec.h"

#include <cstring>

namespace velvane::state
{
namespace
{
// A saved state is the root element and its PARAM children; a little room is left for
// whatever a later version may add.
constexpr int kMaxElementDepth = 8;

// Scans the XML text for what a saved state never holds and the parser handles badly:
// "<!" constructs (document types, comments, CDATA) and deep nesting.
bool looksLikeStateXml(const char* text, size_t length)
{
    int depth = 0;
    bool inTag = false, closing = false;
    char quote = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (! inTag)
        {
            if (c != '<')
                continue;
            const char next = i + 1 < length ? text[i + 1] : 0;
            if (next == '!')
                return false;
            if (next == '?')
            {
                // Processing instruction (the XML declaration): skip to its end.
                const char* end = nullptr;
                for (size_t j = i + 2; j + 1 < length; ++j)
                    if (text[j] == '?' && text[j + 1] == '>')
                    {
                        end = text + j;
                        break;
                    }
                if (end == nullptr)
                    return false;
                i = (size_t) (end - text) + 1;
                continue;
            }
            inTag = true;
            closing = next == '/';
            if (! closing && ++depth > kMaxElementDepth)
                return false;
        }
        else if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '>')
        {
            inTag = false;
            if (closing || (i > 0 && text[i - 1] == '/'))
                --depth;
        }
    }
    return true;
}
} // namespace

std::unique_ptr<juce::XmlElement> parseStateBlock(const void* data, int sizeInBytes)
{
    static constexpr juce::uint32 kMagic = 0x21324356; // "VC2!" read little-endian

    if (data == nullptr || sizeInBytes <= 8)
        return nullptr;
    if (juce::ByteOrder::littleEndianInt(data) != kMagic)
        return nullptr;
    const auto length = (int) juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(data, 4));
    if (length <= 0)
        return nullptr;

    const auto* text = static_cast<const char*>(data) + 8;
    const auto count = (size_t) juce::jmin(sizeInBytes - 8, length);
    // The text ends at the block's zero byte even when the length claims more.
    const auto used = strnlen(text, count);
    if (! looksLikeStateXml(text, used))
        return nullptr;

    return juce::parseXML(juce::String::fromUTF8(text, (int) used));
}

} // namespace velvane::state
