/*
 * Expands the shared ID list twice, giving each name a string constant of the same spelling and a
 * place in all().
 */
#include "plugin/ParamIDs.h"

namespace ParamIDs
{
#define VELVANE_DEFINE_PARAM_ID(name) const juce::String name { #name };
VELVANE_PARAM_IDS(VELVANE_DEFINE_PARAM_ID)
#undef VELVANE_DEFINE_PARAM_ID

const juce::StringArray& all()
{
#define VELVANE_LIST_PARAM_ID(name) #name,
    static const juce::StringArray ids { VELVANE_PARAM_IDS(VELVANE_LIST_PARAM_ID) };
#undef VELVANE_LIST_PARAM_ID
    return ids;
}
} // namespace ParamIDs
