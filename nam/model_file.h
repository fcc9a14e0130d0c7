#pragma once
// Reading ".nam" model documents: the top-level record, the version rules, the
// architecture registry and the loaders.

#include "nam/dsp.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nam
{

// The parsed top level of a model document.
struct ModelFileRecord
{
  std::string version;
  std::string architecture;
  nlohmann::json config;
  nlohmann::json metadata;
  std::vector<float> weights;
  double sample_rate = -1.0;
};

struct VersionNumber
{
  int major = 0;
  int minor = 0;
  int patch = 0;
};

enum class VersionSupport
{
  Unsupported = 0,
  Partial = 1,
  Full = 2,
};

class IVersionSupportChecker
{
public:
  virtual ~IVersionSupportChecker() = default;
  virtual VersionSupport RateVersion(const std::string& version) const = 0;
};

// Fully supports "0.5.0" to "0.7.0", partly later patches of 0.7.
class CoreVersionSupportChecker : public IVersionSupportChecker
{
public:
  VersionSupport RateVersion(const std::string& version) const override;
};

extern const std::string kMinFullySupportedVersion; // "0.5.0"
extern const std::string kMaxFullySupportedVersion; // "0.7.0"

const std::vector<std::shared_ptr<IVersionSupportChecker>>& get_version_support_checkers();

// Throws "Model config is an unsupported version <v>."; for a partly supported
// version writes one warning line to standard error and returns.
void verify_config_version(const std::string& version);
VersionNumber parse_version(const std::string& version);

// A parsed configuration that builds its model.
class ModelConfig
{
public:
  virtual ~ModelConfig() = default;
  virtual std::unique_ptr<DSP> CreateModel(std::vector<float> weights, double sample_rate) = 0;
};

using ConfigParser = std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double sample_rate)>;
using ConfigParserRegistry = std::unordered_map<std::string, ConfigParser>;

// The registry itself. Every lookup goes through parse_model_config or
// registered_architectures, which first make sure the built-in architectures
// have registered (see NAM_REGISTER_ARCHITECTURE).
ConfigParserRegistry& get_config_parser_registry();

// Registers one parser; "Config parser already registered for: <name>" when
// the name is taken.
struct ConfigParserRegistrar
{
  ConfigParserRegistrar(const std::string& name, ConfigParser parser);
};

// Names of every registered architecture, sorted.
std::vector<std::string> registered_architectures();

// "No config parser registered for architecture: <name>" when unknown.
std::unique_ptr<ModelConfig> parse_model_config(const ConfigParserRegistry& registry, const std::string& architecture,
                                                const nlohmann::json& config, double sample_rate);

// Loads a whole document and fills the caller's record (which keeps its weights).
std::unique_ptr<DSP> load_model_from_json(const nlohmann::json& document, ModelFileRecord& record,
                                          std::optional<bool> warm_up = std::nullopt);
// Loads a complete model document nested inside another model's configuration.
// Nesting deeper than kMaxModelNesting documents is refused.
std::unique_ptr<DSP> load_child_model(const nlohmann::json& document, std::optional<bool> warm_up = std::nullopt);

// The rate rule of models made of other models: -1 is an unknown rate. A
// submodel's known rate is adopted while `rate` is unknown and must equal it
// otherwise: "<model>: submodel sample rate mismatch (expected <rate>, got
// <submodel rate>)", rates written as a text stream writes a double. Returns
// the rate in force afterwards.
double adopt_submodel_rate(double rate, double submodel_rate, const char* model);

void read_model_file(const nlohmann::json& document, ModelFileRecord& record);
// Moves the weights out of the record.
std::unique_ptr<DSP> create_model_from_record(ModelFileRecord& record);
std::vector<float> read_weights(const nlohmann::json& document);
// The training rate: -1 when the document states none, also for a "sample_rate"
// of 0 or below. A rate that is not finite or lies above kMaxModelSampleRate is
// refused: "Model sample rate out of range: <rate>".
double read_sample_rate(const nlohmann::json& document);
constexpr double kMaxModelSampleRate = 768000.0;
std::optional<double> read_metadata_number(const ModelFileRecord& record, const std::string& key);

// How many complete model documents may nest inside each other.
constexpr int kMaxModelNesting = 8;
// How deeply JSON arrays and objects may nest in a model document.
constexpr int kMaxJsonDepth = 256;

// Parses model document text strictly, refusing nesting deeper than
// kMaxJsonDepth ("Model document is nested too deeply") before the JSON library
// sees it. Parse errors are the JSON library's.
nlohmann::json parse_model_document(std::string_view text);
// Throws "Model document is nested too deeply" when an already parsed value
// nests deeper than kMaxJsonDepth. Iterative, so safe on any value.
void check_json_depth(const nlohmann::json& value);

// Reads a file and loads it with load_model_from_json. Files larger than
// kMaxModelFileBytes are refused ("Model file is too large"); an unreadable
// file gives "Couldn't open model file: <path>".
constexpr std::uintmax_t kMaxModelFileBytes = 64ull * 1024 * 1024;
std::unique_ptr<DSP> load_model_from_file(const std::filesystem::path& path, ModelFileRecord& record,
                                          std::optional<bool> warm_up = std::nullopt);

} // namespace nam

// Registers an architecture so that it survives static linking. Write it at
// global scope, at the start of a line, in the architecture's .cpp file:
//   NAM_REGISTER_ARCHITECTURE(wavenet, "WaveNet", nam::wavenet::parse_wavenet_config)
// The build scans nam/ for these lines and generates one function that calls
// every registration; the loader runs it once before the first lookup.
#define NAM_REGISTER_ARCHITECTURE(ident, name, parser)                                                                \
  void nam_register_architecture_##ident()                                                                            \
  {                                                                                                                    \
    static const ::nam::ConfigParserRegistrar registrar_##ident(name, parser);                                       \
  }
