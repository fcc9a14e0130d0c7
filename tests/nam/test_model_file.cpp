/*
 * Tests the path from model text to a running model: version rating, JSON parsing with its depth
 * limit, the loader's read order, size checks and the registry of architectures. Many cases start
 * from a valid sample document, break one or two things in it, and compare the failure as text
 * through outcome and its two loading wrappers. One wrapper takes a JSON value, the other raw
 * text, because some bad input exists only in one of the two forms. TestGain serves wherever no
 * real architecture is needed; other tests go through each registered architecture or use WaveNet.
 */
#include "model_writer.h"
#include "channel_buffers.h"
#include "nam/checks.h"
#include "nam/model_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

// Set by the TestGain configuration parser, so a test can see which default was in force during
// the build.
extern bool g_testGainSawWarmUpDefault;

using nam_test::json;
using nam_test::ModelDocument;
using nam_test::test_gain_document;
using testing::EndsWith;
using testing::HasSubstr;

namespace
{

// Runs f and returns "<kind>: <message>" of what it threw, or "ok".
template <typename F>
std::string outcome(F f)
{
  // The prefix records the exception class. The json exceptions do not derive from the std classes
  // of similar name, so a missing key gives "json.range" and an oversized version number "range".
  // A type not listed escapes and fails the test.
  try
  {
    f();
  }
  catch (const json::type_error& e)
  {
    return std::string("json.type: ") + e.what();
  }
  catch (const json::out_of_range& e)
  {
    return std::string("json.range: ") + e.what();
  }
  catch (const json::parse_error& e)
  {
    return std::string("json.parse: ") + e.what();
  }
  catch (const std::out_of_range& e)
  {
    return std::string("range: ") + e.what();
  }
  catch (const std::invalid_argument& e)
  {
    return std::string("invalid: ") + e.what();
  }
  catch (const std::runtime_error& e)
  {
    return std::string("runtime: ") + e.what();
  }
  return "ok";
}

std::string load_outcome(const json& doc)
{
  // A null model fails the ASSERT, which leaves only the lambda; the function still returns "ok",
  // but the test is already marked as failed.
  return outcome([&] {
    nam::ModelFileRecord record;
    auto m = nam::load_model_from_json(doc, record, false);
    ASSERT_NE(m, nullptr);
  });
}

std::string load_text_outcome(const std::string& text)
{
  // Going through parse_model_document adds the parser's failures, such as bad syntax and number
  // overflow, to those of the loader.
  return outcome([&] {
    nam::ModelFileRecord record;
    auto m = nam::load_model_from_json(nam::parse_model_document(text), record, false);
  });
}

int count_lines(const std::string& text, const std::string& line)
{
  int n = 0;
  for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1))
    ++n;
  return n;
}

} // namespace

TEST(ModelVersion, RatingTable)
{
  nam::CoreVersionSupportChecker c;
  using VS = nam::VersionSupport;
  // The rows from 0.5.0 up to 0.7.0 are full, later 0.7 patches are partial, and the rest is
  // unsupported. The form is strict: three runs of digits with no sign, space or suffix. Leading
  // zeros are allowed, so 00.06.00 rates as 0.6.0.
  const std::pair<const char*, VS> table[] = {
    {"0.4.9", VS::Unsupported}, {"0.0.1", VS::Unsupported}, {"0.5.0", VS::Full},         {"0.5.1", VS::Full},
    {"0.6.0", VS::Full},        {"0.7.0", VS::Full},        {"0.7.1", VS::Partial},      {"0.7.25", VS::Partial},
    {"0.8.0", VS::Unsupported}, {"1.0.0", VS::Unsupported}, {"0.7", VS::Unsupported},    {"v0.7.0", VS::Unsupported},
    {" 0.7.0", VS::Unsupported}, {"0.7.0-beta", VS::Unsupported}, {"", VS::Unsupported}, {"0.7.0\n", VS::Unsupported},
    {"0..0", VS::Unsupported},  {"0.7.0.1", VS::Unsupported}, {"+0.7.0", VS::Unsupported}, {"00.06.00", VS::Full},
  };
  for (const auto& [text, rating] : table)
    EXPECT_EQ(c.RateVersion(text), rating) << '"' << text << '"';
  EXPECT_EQ(nam::get_version_support_checkers().size(), 1u);
  // A hostile version text of several megabytes is rated without trouble.
  EXPECT_EQ(c.RateVersion(std::string(8 << 20, '1')), VS::Unsupported);
  // The patch is four million zeros, which still equals 0, so this rates as 0.7.0.
  EXPECT_EQ(c.RateVersion("0.7." + std::string(4 << 20, '0')), VS::Full);
}

TEST(ModelVersion, ParseVersion)
{
  // The parser is looser than RateVersion: it skips the leading space, takes -0 as 0 and stops
  // after the 3, ignoring the rest.
  const auto v = nam::parse_version(" 1.-0.3x\nrest");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 0);
  EXPECT_EQ(v.patch, 3);
  EXPECT_EQ(outcome([] { nam::parse_version("a.1.2"); }), "invalid: Invalid version string: a.1.2");
  EXPECT_EQ(outcome([] { nam::parse_version("1.2"); }), "invalid: Invalid version string: 1.2");
  EXPECT_EQ(outcome([] { nam::parse_version("1.-2.3"); }), "invalid: Negative version component: 1.-2.3");
  // 99999999999 does not fit a 32-bit int, and is reported as a range error rather than a
  // malformed version.
  EXPECT_EQ(outcome([] { nam::parse_version("0.99999999999.0"); }),
            "range: Version string out of range: 0.99999999999.0");
  // Through the checker only the out-of-range case can happen.
  EXPECT_EQ(outcome([] { nam::verify_config_version("0.7.99999999999"); }),
            "range: Version string out of range: 0.7.99999999999");
}

TEST(ModelVersion, VerifyMessagesAndWarningLine)
{
  EXPECT_EQ(outcome([] { nam::verify_config_version("0.8.0"); }),
            "runtime: Model config is an unsupported version 0.8.0.");
  testing::internal::CaptureStderr();
  nam::verify_config_version("0.7.0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  nam::verify_config_version("0.7.3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Model config is a partially-supported version 0.7.3. Continuing with partial support.\n");
}

TEST(ModelLoader, PartialVersionWarnsTwicePerDocument)
{
  const std::string line = "Model config is a partially-supported version 0.7.3. Continuing with partial support.\n";
  ModelDocument d = test_gain_document();
  d.version = "0.7.3";
  testing::internal::CaptureStderr();
  {
    nam::ModelFileRecord record;
    EXPECT_NE(nam::load_model_from_json(d.to_json(), record), nullptr);
  }
  EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), line), 2);

  ModelDocument parent = test_gain_document();
  parent.version = "0.7.3";
  // Parent and child each warn twice with the same text, so the count below is 2 * 2 = 4.
  parent.config["children"] = json::array({d.to_json()});
  testing::internal::CaptureStderr();
  {
    nam::ModelFileRecord record;
    EXPECT_NE(nam::load_model_from_json(parent.to_json(), record), nullptr);
  }
  EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), line), 4);
}

// The read order: the first failure met is the one reported.
TEST(ModelLoader, ReadOrderAndMessages)
{
  struct Case
  {
    const char* what;
    std::function<void(json&)> edit;
    std::string expected; // a suffix of outcome()
  };
  // Several cases break two things at once; the message tells which is read first. Together they
  // fix the order version, config, weights, architecture. The json messages carry an error number
  // in front, hence the suffix match.
  const std::vector<Case> cases = {
    {"unsupported version, weights never read", [](json& d) { d["version"] = "0.8.0"; d.erase("weights"); },
     "runtime: Model config is an unsupported version 0.8.0."},
    {"too old", [](json& d) { d["version"] = "0.4.0"; }, "runtime: Model config is an unsupported version 0.4.0."},
    {"version as number, nothing else read",
     [](json& d) { d["version"] = 0.7; d.erase("weights"); d.erase("config"); },
     "type must be string, but is number"},
    {"no version", [](json& d) { d.erase("version"); }, "key 'version' not found"},
    {"no config, before weights", [](json& d) { d.erase("config"); d.erase("weights"); },
     "key 'config' not found"},
    {"no weights, before the architecture", [](json& d) { d.erase("weights"); d["architecture"] = "Nope"; },
     "runtime: Corrupted model file is missing weights."},
    {"weights not an array", [](json& d) { d["weights"] = "1,2"; }, "type must be array, but is string"},
    {"weight not a number", [](json& d) { d["weights"] = json::array({1.0, "x"}); },
     "type must be number, but is string"},
    {"weight a boolean", [](json& d) { d["weights"] = json::array({true}); }, "type must be number, but is boolean"},
    {"no architecture", [](json& d) { d.erase("architecture"); }, "key 'architecture' not found"},
    {"architecture not text", [](json& d) { d["architecture"] = 5; }, "type must be string, but is number"},
    {"architecture in another case", [](json& d) { d["architecture"] = "testgain"; },
     "runtime: No config parser registered for architecture: testgain"},
    {"sample rate null", [](json& d) { d["sample_rate"] = nullptr; }, "type must be number, but is null"},
    {"loudness text", [](json& d) { d["metadata"] = {{"loudness", "loud"}}; }, "type must be number, but is string"},
    {"level boolean", [](json& d) { d["metadata"] = {{"input_level_dbu", true}}; },
     "type must be number, but is boolean"},
    {"wrong weight count from the architecture", [](json& d) { d["weights"] = json::array({1.0, 2.0}); },
     "Weight mismatch: model needs 1 weights, but 2 were provided."},
  };
  for (const Case& c : cases)
  {
    json d = test_gain_document().to_json();
    c.edit(d);
    EXPECT_THAT(load_outcome(d), EndsWith(c.expected)) << c.what;
  }
  EXPECT_THAT(load_outcome(json("text")), HasSubstr("json.type: [json.exception.type_error.305]"));
  EXPECT_THAT(load_outcome(json::array()), HasSubstr("json.type: [json.exception.type_error.305]"));
  EXPECT_THAT(outcome([] { (void)nam::read_weights(json(3)); }),
              EndsWith("Corrupted model file is missing weights."));
}

TEST(ModelLoader, MetadataAndSampleRate)
{
  // The record is gone once this returns, so the model must not depend on it.
  auto load = [](const json& doc) {
    nam::ModelFileRecord record;
    return nam::load_model_from_json(doc, record);
  };
  ModelDocument d = test_gain_document();
  auto m = load(d.to_json());
  EXPECT_FALSE(m->Loudness() || m->InputLevel() || m->OutputLevel());
  EXPECT_EQ(m->ExpectedSampleRate(), 48000.0);

  // A null value counts as absent, and an integer is accepted where a float is stored.
  d.metadata = json::object({{"loudness", nullptr}, {"input_level_dbu", 12}});
  m = load(d.to_json());
  EXPECT_FALSE(m->Loudness().has_value());
  EXPECT_EQ(*m->InputLevel(), 12.0f);

  d.metadata = json::object({{"loudness", -18.5}, {"input_level_dbu", 3.25}, {"output_level_dbu", 7u}});
  m = load(d.to_json());
  EXPECT_EQ(*m->Loudness(), -18.5);
  EXPECT_EQ(*m->InputLevel(), 3.25f);
  EXPECT_EQ(*m->OutputLevel(), 7.0f);

  json j = d.to_json();
  // Metadata that is not an object is ignored as a whole, whereas a wrongly typed value inside an
  // object throws, as the read-order cases show.
  j["metadata"] = nullptr;
  EXPECT_FALSE(load(j)->Loudness().has_value());
  j["metadata"] = "not an object";
  EXPECT_FALSE(load(j)->Loudness().has_value());

  d.sample_rate.reset();
  EXPECT_EQ(load(d.to_json())->ExpectedSampleRate(), -1.0);
  // A rate of 0 or below states no rate.
  for (double unstated : {0.0, -0.0, -2.0, -48000.0, -1e300})
  {
    // Each of these, -0.0 included, is normalised to the single marker -1.0; the stated value is
    // not kept.
    d.sample_rate = unstated;
    EXPECT_EQ(load(d.to_json())->ExpectedSampleRate(), -1.0) << unstated;
  }
}

TEST(ModelLoader, RecordKeepsWhatItRead)
{
  ModelDocument d = test_gain_document(0.75f);
  d.metadata = json::object({{"name", "x"}});
  nam::ModelFileRecord record;
  auto m = nam::load_model_from_json(d.to_json(), record);
  EXPECT_EQ(record.version, "0.5.4");
  EXPECT_EQ(record.architecture, "TestGain");
  EXPECT_EQ(record.config, d.config);
  EXPECT_EQ(record.metadata, d.metadata);
  EXPECT_EQ(record.weights, std::vector<float>{0.75f});
  EXPECT_EQ(record.sample_rate, 48000.0);

  // Loading built a model and still left the weights in the record. This call takes them, so a
  // second model from the same record would fail the weight count.
  auto again = nam::create_model_from_record(record);
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(record.weights.empty()); // moved out

  nam::ModelFileRecord fresh;
  EXPECT_TRUE(fresh.version.empty() && fresh.config.is_null() && fresh.metadata.is_null() && fresh.weights.empty());
}

TEST(ModelLoader, WarmUpOption)
{
  const json doc = test_gain_document().to_json();
  {
    nam::ModelFileRecord record;
    auto m = nam::load_model_from_json(doc, record, false);
    EXPECT_FALSE(g_testGainSawWarmUpDefault); // built under the option
    EXPECT_TRUE(m->WarmUpOnReset());          // then given the earlier default
    EXPECT_TRUE(nam::GetWarmUpDefault());
  }
  {
    // The opposite setting: the option true governs the build, and the model then gets the outer
    // false.
    nam::WarmUpDefaultGuard outer(false);
    nam::ModelFileRecord record;
    auto m = nam::load_model_from_json(doc, record, true);
    EXPECT_TRUE(g_testGainSawWarmUpDefault);
    EXPECT_FALSE(m->WarmUpOnReset());
    EXPECT_FALSE(nam::GetWarmUpDefault());
    auto plain = nam::load_model_from_json(doc, record); // no option: the current default
    EXPECT_FALSE(plain->WarmUpOnReset());
  }
  {
    json bad = doc;
    // An empty weight list makes CreateModel throw while the option is in force, which is when the
    // restore matters.
    bad["weights"] = json::array();
    nam::ModelFileRecord record;
    EXPECT_THROW(nam::load_model_from_json(bad, record, false), std::runtime_error);
    EXPECT_TRUE(nam::GetWarmUpDefault()); // restored although the build failed
  }
  auto child = nam::load_child_model(doc);
  EXPECT_TRUE(child->WarmUpOnReset());
}

TEST(ModelRegistry, EveryArchitectureLoadsByName)
{
  const auto names = nam::registered_architectures();
  EXPECT_THAT(names, testing::Contains("TestGain"));
  for (const auto& name : names)
  {
    SCOPED_TRACE(name);
    // Registering an architecture without a sample document fails here, so new ones cannot go
    // unnoticed.
    const auto it = nam_test::sample_documents().find(name);
    ASSERT_NE(it, nam_test::sample_documents().end()) << "no sample document for " << name;
    const json doc = it->second();
    ASSERT_EQ(doc.at("architecture"), name);
    nam::ModelFileRecord record;
    auto model = nam::load_model_from_json(doc, record, false);
    ASSERT_NE(model, nullptr);
    // Reset sizes the model for 64 frames before Process. It may also warm the model up, because
    // the false passed to the loader covered only the build.
    model->Reset(48000.0, 64);
    nam_test::ChannelBuffers b(model->InputChannels(), model->OutputChannels(), 64, 0.1);
    model->Process(b.inputs(), b.outputs(), 64);
    for (double v : b.out[0])
      ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_THAT(outcome([] { nam::ConfigParserRegistrar again("TestGain", nullptr); }),
              "runtime: Config parser already registered for: TestGain");
}

TEST(ModelLoader, NestedDocumentsAreLimited)
{
  // Builds from the innermost document outwards, wrapping depth - 1 times: nested(1) is the plain
  // document, nested(3) has two parents around it.
  auto nested = [](int depth) {
    json doc = test_gain_document().to_json();
    for (int i = 1; i < depth; ++i)
    {
      json parent = test_gain_document().to_json();
      parent["config"]["children"] = json::array();
      parent["config"]["children"].push_back(std::move(doc));
      doc = std::move(parent);
    }
    return doc;
  };
  EXPECT_EQ(load_outcome(nested(nam::kMaxModelNesting)), "ok");
  // A refusal has to undo its counts as well, or the next load would start partway to the limit.
  EXPECT_EQ(load_outcome(nested(nam::kMaxModelNesting + 1)), "runtime: Model documents are nested too deeply");
  EXPECT_EQ(load_outcome(nested(nam::kMaxModelNesting)), "ok"); // the counter came back down
}

TEST(ModelLoader, DeepJsonIsRefused)
{
  const std::string deepText = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(outcome([&] { (void)nam::parse_model_document(deepText); }),
            "runtime: Model document is nested too deeply");
  ModelDocument d = test_gain_document();
  std::string text = d.text();
  // Inserted just before the closing brace, so the deep value becomes one more member and the text
  // stays valid JSON apart from its depth.
  text.insert(text.size() - 1, ",\"deep\":" + deepText);
  EXPECT_EQ(load_text_outcome(text), "runtime: Model document is nested too deeply");
  // Brackets inside strings do not count.
  d.metadata = json::object({{"name", std::string(5000, '[') + "\\\"{"}});
  // The name ends with an escaped backslash, an escaped quote and a brace, so the scan must follow
  // escapes to know that the string has not ended.
  EXPECT_EQ(load_text_outcome(d.text()), "ok");
  // At the limit, fine; one more, refused.
  EXPECT_NO_THROW((void)nam::parse_model_document(std::string(nam::kMaxJsonDepth, '[') +
                                                   std::string(nam::kMaxJsonDepth, ']')));

  // A value built in memory is walked without recursion.
  json deep = json::array();
  // Each layer is moved into the next, since copying such a value would itself recurse through all
  // its depth.
  for (int i = 0; i < 100000; ++i)
  {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json doc = test_gain_document().to_json();
  // The value skips parse_model_document, so load_model_from_json has to check the depth too.
  doc["config"]["extra"] = std::move(deep);
  EXPECT_EQ(load_outcome(doc), "runtime: Model document is nested too deeply");
}

// Hostile documents: each must fail cleanly with a message.
TEST(ModelLoader, HostileDocumentsFailCleanly)
{
  const std::string base = test_gain_document().text();
  // Replaces the first match in the serialized sample, so the pattern must match its spacing
  // exactly. Editing text is needed for a number like 1e400, which no double can hold.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    const auto p = t.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return t.replace(p, from.size(), to);
  };
  struct Case
  {
    const char* what;
    std::string text;
    std::string expected;
  };
  // 1e39 fits a double but not a float, whose largest value is about 3.4e38, so the loader refuses
  // it; 1e400 already overflows in the parser. 768001 is one above the highest accepted rate.
  const std::vector<Case> cases = {
    {"weight too large for a float", replaced("[0.5]", "[1e39]"), "Weight 0 is not a finite single-precision number"},
    {"weight overflowing a double", replaced("[0.5]", "[1e400]"), "number overflow"},
    {"sample rate too high", replaced("48000.0", "768001"), "Model sample rate out of range: 768001"},
    {"sample rate overflowing a double", replaced("48000.0", "1e400"), "number overflow"},
    {"channel count zero", replaced("\"in_channels\":1", "\"in_channels\":0"), "in_channels out of range: 0"},
    {"channel count huge", replaced("\"in_channels\":1", "\"in_channels\":99999999999999999999"),
     "in_channels out of range"},
    {"channel count fractional", replaced("\"in_channels\":1", "\"in_channels\":1.5"), "in_channels must be an integer"},
    {"missing required key", replaced("\"in_channels\":1,", ""), "key 'in_channels' not found"},
    {"huge version text", replaced("0.5.4", std::string(1 << 20, '7')), "Model config is an unsupported version"},
    {"not JSON", "{\"version\": ", "parse error"},
    {"empty", "", "parse error"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(load_text_outcome(c.text), HasSubstr(c.expected)) << c.what;

  EXPECT_EQ(load_text_outcome(replaced("48000.0", "768000")), "ok");
  EXPECT_EQ(load_text_outcome(replaced("48000.0", "-1")), "ok");
  // JSON text has no NaN or infinity, so they are placed in a value in memory. Minus infinity is
  // refused although finite negative rates count as unstated.
  json rate = test_gain_document().to_json();
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()})
  {
    rate["sample_rate"] = bad;
    EXPECT_THAT(load_outcome(rate), HasSubstr("Model sample rate out of range: ")) << bad;
  }
  json nan = test_gain_document().to_json();
  nan["weights"][0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(load_outcome(nan), HasSubstr("is not a finite single-precision number"));
  nan["weights"][0] = std::numeric_limits<double>::infinity();
  EXPECT_THAT(load_outcome(nan), HasSubstr("is not a finite single-precision number"));
  // A little above the largest float, about 3.40282347e38, so the check has to follow the
  // conversion; comparing the double with the limit would refuse it.
  nan["weights"][0] = 3.4028235e38; // rounds to the largest float: accepted
  EXPECT_EQ(load_outcome(nan), "ok");
}

TEST(SizeChecks, RangesGroupsAndBudget)
{
  EXPECT_EQ(nam::check_range("x", 5), 5);
  EXPECT_THAT(outcome([] { nam::check_range("kernel_size", 0); }), EndsWith("kernel_size out of range: 0"));
  EXPECT_THAT(outcome([] { nam::check_range("x", -1, 0); }), EndsWith("x out of range: -1"));
  EXPECT_NO_THROW(nam::check_groups("conv", 8, 4));
  EXPECT_THAT(outcome([] { nam::check_groups("conv", 8, 3); }), EndsWith("conv: group count 3 does not divide 8"));
  // Zero must be refused before any remainder is taken, since 8 % 0 is undefined.
  EXPECT_THROW(nam::check_groups("conv", 8, 0), std::runtime_error);
  EXPECT_THROW(nam::check_groups("conv", 8, -2), std::runtime_error);
  EXPECT_EQ(nam::checked_mul(1 << 15, 1 << 15, "p"), std::int64_t{1} << 30);
  // 2^40 * 2^40 is 2^80, far beyond 64 bits, so the overflow must be noticed without relying on
  // the wrapped product.
  EXPECT_THROW(nam::checked_mul(std::int64_t{1} << 40, std::int64_t{1} << 40, "p"), std::runtime_error);
  EXPECT_THROW(nam::checked_add(nam::kMaxModelBytes, 1, "s"), std::runtime_error);
  nam::MemoryBudget budget;
  // 2^20 * 64 floats of 4 bytes are 2^28 bytes.
  budget.add_floats(1 << 20, 64);
  EXPECT_EQ(budget.bytes(), std::int64_t{1} << 28);
  // 2^28 floats are 2^30 bytes, exactly 1 GiB. Added to the 2^28 bytes already counted, the total
  // is 1.25 GiB.
  EXPECT_THAT(outcome([&] { budget.add_floats(std::int64_t{1} << 28); }),
              EndsWith("Model is too large: its buffers would need more than 1 GiB"));
  EXPECT_THROW(nam::check_weight_count(10, 9), std::runtime_error);
  EXPECT_EQ(nam::read_int(json{{"k", 4u}}, "k"), 4);
  EXPECT_THROW(nam::read_int(json{{"k", "4"}}, "k"), json::type_error);
  EXPECT_THROW(nam::read_int(json::object(), "k"), json::out_of_range);
}

TEST(ModelFile, ReadsFromDisk)
{
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("nam_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.nam";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(good) << test_gain_document(0.25f).text();
  nam::ModelFileRecord record;
  auto m = nam::load_model_from_file(good, record);
  EXPECT_EQ(record.weights, std::vector<float>{0.25f});

  EXPECT_THAT(outcome([&] { nam::load_model_from_file(dir / "missing.nam", record); }),
              HasSubstr("Couldn't open model file: "));
  const auto big = dir / "big.nam";
  std::ofstream(big) << " ";
  // Grows the one-byte file to one byte past the limit without writing the content. The message
  // must be about size, though the content would not parse either.
  std::filesystem::resize_file(big, nam::kMaxModelFileBytes + 1);
  EXPECT_THAT(outcome([&] { nam::load_model_from_file(big, record); }), HasSubstr("Model file is too large"));
  std::filesystem::remove_all(dir);
}

// The fuzzer's seed documents stay valid, and every product architecture has one.
TEST(FuzzCorpus, SeedsLoadAndCoverEveryArchitecture)
{
  std::set<std::string> seen;
  // NAM_FUZZ_CORPUS is a directory path; each entry in it is loaded, so a stray file there fails
  // the test.
  for (const auto& entry : std::filesystem::directory_iterator(NAM_FUZZ_CORPUS))
  {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(load_text_outcome(text), "ok");
    seen.insert(nam::parse_model_document(text).at("architecture").get<std::string>());
  }
  // TestGain is registered only in the tests, so no seed is asked for.
  for (const auto& name : nam::registered_architectures())
    if (name != "TestGain")
    {
      EXPECT_TRUE(seen.count(name)) << "no fuzz seed for " << name;
    }
}

// Hostile sizes in an architecture's configuration are refused with a message
// before anything is allocated (here through the WaveNet reader).
TEST(ModelLoader, HostileSizesFailCleanly)
{
  if (!nam_test::sample_documents().count("WaveNet"))
    GTEST_SKIP();
  // The explicit json& matters: a deduced return type would yield a copy, and the edits would be
  // lost.
  auto L = [](json& c) -> json& { return c["layers"][0]; };
  struct Case
  {
    const char* what;
    std::function<void(json&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
    {"zero channels", [&](json& c) { L(c)["channels"] = 0; }, "out of range: 0"},
    {"negative channels", [&](json& c) { L(c)["channels"] = -4; }, "out of range: -4"},
    {"channels beyond any buffer", [&](json& c) { L(c)["channels"] = 1 << 20; }, "too large"},
    {"buffers over 1 GiB",
     [&](json& c) {
       // The expected message is the one MemoryBudget gives, so here the total is refused rather
       // than a single value.
       L(c)["channels"] = 4096;
       L(c)["dilations"] = std::vector<int>(64, 1);
     },
     "Model is too large: its buffers would need more than 1 GiB"},
    {"groups that don't divide", [&](json& c) { L(c)["groups_input"] = 3; }, "must be divisible by numGroups (3)"},
    {"zero groups", [&](json& c) { L(c)["groups_input"] = 0; }, "out of range: 0"},
    {"zero kernel", [&](json& c) { L(c)["kernel_size"] = 0; }, "out of range: 0"},
    {"zero dilation", [&](json& c) { L(c)["dilations"] = {0}; }, "out of range: 0"},
    {"negative dilation", [&](json& c) { L(c)["dilations"] = {-5}; }, "out of range: -5"},
    {"receptive field overflowing",
     [&](json& c) {
       // A dilated kernel reaches back dilation * (kernel - 1) samples. One such layer gives 2^24
       // * 199 = 3338665984, already past a 32-bit int, and there are 200 of them.
       L(c)["dilations"] = std::vector<int>(200, 1 << 24);
       L(c)["kernel_size"] = 200;
     },
     "too long"},
    {"head size beyond 32 bits", [&](json& c) { L(c)["head_size"] = std::int64_t{1} << 40; }, "out of range"},
    {"missing required key", [&](json& c) { L(c).erase("input_size"); }, "key 'input_size' not found"},
    {"missing head_scale", [&](json& c) { c.erase("head_scale"); }, "key 'head_scale' not found"},
    {"PReLU slopes fewer than a gated layer's channels",
     [&](json& c) {
       // 3 is neither 1 nor 4, the two slope counts a gated layer of 4 channels accepts.
       L(c)["channels"] = 4;
       L(c)["gating_mode"] = "gated";
       L(c)["activation"] = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}};
     },
     "PReLU has 3 negative slopes for 4 channels; a gated or blended layer needs one, or one per channel"},
    {"empty PReLU slopes", [&](json& c) { L(c)["activation"] = {{"type", "PReLU"}, {"negative_slopes", json::array()}}; },
     "PReLU negative_slopes must not be empty"},
  };
  for (const Case& c : cases)
  {
    json doc = nam_test::sample_documents().at("WaveNet")();
    // The weights stay as the sample had them, so the size checks must speak before the weight
    // count does.
    c.edit(doc["config"]);
    EXPECT_THAT(load_outcome(doc), HasSubstr(c.expected)) << c.what;
  }
}
