// Feeds arbitrary bytes to the model document reader and loader, then runs a
// loaded model briefly (at more than one size when it has sizes). Any crash,
// leak, sanitizer report or hang is a fault; exceptions are the expected way to
// refuse a document.
#include "nam/dsp.h"
#include "nam/model_file.h"
#include "nam/slimmable.h"

#include "../channel_buffers.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  try
  {
    const auto doc = nam::parse_model_document(std::string_view(reinterpret_cast<const char*>(data), size));
    nam::ModelFileRecord record;
    auto model = nam::load_model_from_json(doc, record, false);
    model->Reset(48000.0, 64);
    nam_test::ChannelBuffers b(model->InputChannels(), model->OutputChannels(), 65, 0.25);
    model->Process(b.inputs(), b.outputs(), 64);
    model->Process(b.inputs(), b.outputs(), 17);
    model->Process(b.inputs(), b.outputs(), 65); // longer than the reset size: refused
    // Models with sizes also build and play their smallest and a middle size.
    if (auto* sized = dynamic_cast<nam::SlimmableModel*>(model.get()))
      for (double fraction : {0.0, 0.5})
      {
        sized->SetSize(fraction);
        model->Process(b.inputs(), b.outputs(), 64);
      }
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
