/*
 * Turns numbers from a model document into bounded ints and floats, and limits the memory a load
 * may claim. The integer readers lead from read_int_or through read_int to read_int_value, which
 * tests the range before it narrows to int. Sizes pass through checked_mul and checked_add into a
 * MemoryBudget, whose commit charges a running total. That total is kept per thread, so commit
 * counts only on the thread that holds a LoadMemoryScope.
 */
#include "nam/checks.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nam
{

// The cast loses nothing as long as the caller's bounds fit in int, as the defaults do.
int check_range(const char* what, std::int64_t value, std::int64_t min, std::int64_t max)
{
  if (value < min || value > max)
    throw std::runtime_error(std::string(what) + " out of range: " + std::to_string(value));
  return static_cast<int>(value);
}

int read_int_value(const nlohmann::json& value, const char* what, std::int64_t min, std::int64_t max)
{
  if (value.is_number_integer()) // signed or unsigned
  {
    if (value.is_number_unsigned())
    {
      const auto u = value.get<std::uint64_t>();
      // Above this limit the cast to a signed type would turn negative and the message would show
      // the wrong number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::runtime_error(std::string(what) + " out of range: " + std::to_string(u));
      return check_range(what, static_cast<std::int64_t>(u), min, max);
    }
    return check_range(what, value.get<std::int64_t>(), min, max);
  }
  if (value.is_number_float())
  {
    const double d = value.get<double>();
    // 48000.0 is accepted and 2.5 refused. Infinity needs its own test because it equals its own
    // floor.
    if (!std::isfinite(d) || std::not_equal_to<>()(d, std::floor(d)))
      throw std::runtime_error(std::string(what) + " must be an integer");
    // Compared as double first, since converting a double outside int's range is undefined.
    if (d < static_cast<double>(min) || d > static_cast<double>(max))
    {
      std::ostringstream text;
      text << what << " out of range: " << d;
      throw std::runtime_error(text.str());
    }
    return static_cast<int>(d);
  }
  // Anything else: the JSON library's own type error.
  return check_range(what, value.get<std::int64_t>(), min, max);
}

int read_int(const nlohmann::json& object, const char* key, std::int64_t min, std::int64_t max)
{
  return read_int_value(object.at(key), key, min, max);
}

int read_int_or(const nlohmann::json& object, const char* key, int fallback, std::int64_t min, std::int64_t max)
{
  // contains() is false for a non-object, so without this an array would quietly yield the
  // fallback.
  if (!object.is_object())
    (void)object.value(key, 0); // throws the JSON library's type error
  if (!object.contains(key))
    return fallback;
  return read_int(object, key, min, max);
}

void check_groups(const char* what, std::int64_t channels, std::int64_t groups)
{
  // Testing groups first also keeps the remainder from dividing by zero.
  if (groups < 1 || channels < 0 || channels % groups != 0)
    throw std::runtime_error(std::string(what) + ": group count " + std::to_string(groups) + " does not divide "
                             + std::to_string(channels));
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* what)
{
  if (a < 0 || b < 0)
    throw std::runtime_error(std::string(what) + " is negative");
  // Dividing the limit avoids forming an oversized product: with a = 3, b may be at most
  // 357913941.
  if (a != 0 && b > kMaxModelBytes / a)
    throw std::runtime_error(std::string(what) + " is too large");
  return a * b;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* what)
{
  if (a < 0 || b < 0)
    throw std::runtime_error(std::string(what) + " is negative");
  if (a > kMaxModelBytes || b > kMaxModelBytes - a)
    throw std::runtime_error(std::string(what) + " is too large");
  return a + b;
}

void check_weight_count(std::int64_t needed, std::size_t provided)
{
  if (needed < 0 || static_cast<std::uint64_t>(needed) != provided)
    throw std::runtime_error("Weight mismatch: model needs " + std::to_string(needed) + " weights, but "
                             + std::to_string(provided) + " were provided.");
}

void check_enough_weights(std::int64_t needed, std::size_t provided)
{
  // The counts are known to differ here, so the call always throws.
  if (needed < 0 || static_cast<std::uint64_t>(needed) > provided)
    check_weight_count(needed, provided);
}

namespace
{
const char* const kTooLarge = "Model is too large: its buffers would need more than 1 GiB";

thread_local int tLoadScopes = 0;
thread_local std::int64_t tLoadBytes = 0;
} // namespace

void MemoryBudget::add_floats(std::int64_t count)
{
  // Bounding count before multiplying keeps count * 4 from overflowing; a refused call leaves the
  // total unchanged.
  if (count < 0 || count > kMaxModelBytes / 4 || total_bytes + count * 4 > kMaxModelBytes)
    throw std::runtime_error(kTooLarge);
  total_bytes += count * 4;
}

void MemoryBudget::commit() const
{
  if (tLoadScopes == 0)
    return;
  // After 600 MiB are committed, a model of 500 MiB is refused.
  if (total_bytes > kMaxModelBytes - tLoadBytes)
    throw std::runtime_error(kTooLarge);
  tLoadBytes += total_bytes;
}

LoadMemoryScope::LoadMemoryScope()
{
  // Only the outermost scope sees 0 here, so nested scopes keep the running total.
  if (tLoadScopes++ == 0)
    tLoadBytes = 0;
}

LoadMemoryScope::~LoadMemoryScope()
{
  if (--tLoadScopes == 0)
    tLoadBytes = 0;
}

float checked_float(double v)
{
  // Values below this round to the largest float; from it on they round to infinity.
  static const double kFloatLimit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(std::fabs(v) < kFloatLimit))
    throw std::runtime_error("Weight is not a finite single-precision number");
  return static_cast<float>(v);
}

} // namespace nam
