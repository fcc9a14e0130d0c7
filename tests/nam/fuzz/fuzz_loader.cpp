// Feeds arbitrary bytes to the model document reader and loader, then runs a
// loaded model briefly. Any crash, leak, sanitizer report or hang is a fault;
// exceptions are the expected way to refuse a document.
#include "nam/dsp.h"
#include "nam/model_file.h"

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
    std::vector<std::vector<double>> in(model->InputChannels(), std::vector<double>(65, 0.25));
    std::vector<std::vector<double>> out(model->OutputChannels(), std::vector<double>(65, 0.0));
    std::vector<double*> ip, op;
    for (auto& v : in)
      ip.push_back(v.data());
    for (auto& v : out)
      op.push_back(v.data());
    model->Process(ip.data(), op.data(), 64);
    model->Process(ip.data(), op.data(), 17);
    model->Process(ip.data(), op.data(), 65); // longer than the reset size: refused
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
