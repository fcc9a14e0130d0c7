#pragma once
// Range checks for sizes read from model documents. Every size is checked
// before it is used, products are formed in 64 bits, and a model whose weights
// and buffers would need more than kMaxModelBytes is refused. All failures are
// runtime errors naming the offending value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace nam
{

// Largest memory a model may need for its weights and buffers together.
constexpr std::int64_t kMaxModelBytes = std::int64_t{1} << 30;
// Largest single dimension (channels, kernel size, dilation, ...) accepted.
constexpr std::int64_t kMaxDimension = std::int64_t{1} << 24;

// Returns value as int when min <= value <= max, else throws
// "<what> out of range: <value>".
int check_range(const char* what, std::int64_t value, std::int64_t min = 1, std::int64_t max = kMaxDimension);

// Reads key of object as an integer and checks its range. A missing key is the
// JSON library's out-of-range error, a non-number its type error; a
// non-integral number or one out of range a runtime error.
int read_int(const nlohmann::json& object, const char* key, std::int64_t min = 1, std::int64_t max = kMaxDimension);
// The same for a value.
int read_int_value(const nlohmann::json& value, const char* what, std::int64_t min = 1,
                   std::int64_t max = kMaxDimension);
// As read_int, with fallback when the object lacks the key. A value that is not
// an object fails as the JSON library's value() does.
int read_int_or(const nlohmann::json& object, const char* key, int fallback, std::int64_t min = 1,
                std::int64_t max = kMaxDimension);

// Throws "<what>: group count <groups> does not divide <channels>" unless
// groups >= 1 and it divides channels.
void check_groups(const char* what, std::int64_t channels, std::int64_t groups);

// a * b, a + b with non-negative operands; throws "<what> is too large" when the
// result exceeds kMaxModelBytes (so no overflow can happen in later products).
std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* what);
std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* what);

// Throws "Weight mismatch: model needs <needed> weights, but <provided> were
// provided." unless needed == provided.
void check_weight_count(std::int64_t needed, std::size_t provided);
// The same message, only when fewer than needed were provided.
void check_enough_weights(std::int64_t needed, std::size_t provided);

// Totals the memory a model will need (in floats) while its shape is checked,
// and refuses it once the total passes kMaxModelBytes:
// "Model is too large: its buffers would need more than 1 GiB".
class MemoryBudget
{
public:
  void add_floats(std::int64_t count);
  void add_floats(std::int64_t rows, std::int64_t cols) { add_floats(checked_mul(rows, cols, "Buffer size")); }
  std::int64_t bytes() const { return total_bytes; }

  // Adds this model's total to the load in progress on the calling thread (see
  // LoadMemoryScope), with the same refusal once the load as a whole passes
  // kMaxModelBytes. A model calls it once, after its own checks and before it
  // allocates, so that a document of many nested models is bounded as a whole.
  // Outside a load it checks nothing more.
  void commit() const;

private:
  std::int64_t total_bytes = 0;
};

// The memory of one load: every model built on this thread while the outermost
// scope is alive (nested documents, condition models, chain links and container
// entries alike) commits its budget to one running total, which starts at 0
// when the outermost scope begins. The loader opens one per model document.
class LoadMemoryScope
{
public:
  LoadMemoryScope();
  ~LoadMemoryScope();
  LoadMemoryScope(const LoadMemoryScope&) = delete;
  LoadMemoryScope& operator=(const LoadMemoryScope&) = delete;
};

// Throws "Weight is not a finite single-precision number" unless v is finite
// and within the float range; returns it as float.
float checked_float(double v);

} // namespace nam
