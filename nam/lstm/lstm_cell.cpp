#include "nam/lstm/lstm_cell.h"

#include "nam/simd/simd.h"

namespace nam
{
namespace lstm
{

void lstm_cell_step(const LSTMCellState& s)
{
  // On the vector kernels of the tier in use (nam/simd/kernels/lstm.cpp).
  const simd::LstmStepArgs args{s.weights, s.bias, s.xh, s.gates, s.cell, s.input_size, s.hidden_size};
  simd::kernels().lstm_step(args);
}

} // namespace lstm
} // namespace nam
