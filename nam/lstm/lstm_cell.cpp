#include "nam/lstm/lstm_cell.h"

#include "nam/activations/activations.h"

#include <Eigen/Dense>

namespace nam
{
namespace lstm
{

namespace
{
// Used directly (not through the registry), so that the call is resolved at
// compile time.
const activations::ActivationTanh kTanh{};
} // namespace

void lstm_cell_step(const LSTMCellState& s)
{
  const int I = s.input_size;
  const int H = s.hidden_size;
  const Eigen::Map<const Eigen::MatrixXf> W(s.weights, 4 * H, I + H);
  const Eigen::Map<const Eigen::VectorXf> xh(s.xh, I + H);
  Eigen::Map<Eigen::VectorXf> gates(s.gates, 4 * H);
  gates = Eigen::Map<const Eigen::VectorXf>(s.bias, 4 * H);
  gates.noalias() += W * xh;

  // sigmoid(v) = (1 + tanh(v / 2)) / 2, so that one pass of tanh over all four
  // gates serves the three sigmoid gates as well as the candidate.
  float* gate = s.gates;
  for (int k = 0; k < 2 * H; ++k) // i and f
    gate[k] *= 0.5f;
  for (int k = 3 * H; k < 4 * H; ++k) // o
    gate[k] *= 0.5f;
  kTanh.Apply(gate, 4L * H);
  for (int k = 0; k < 2 * H; ++k)
    gate[k] = 0.5f + 0.5f * gate[k];
  for (int k = 3 * H; k < 4 * H; ++k)
    gate[k] = 0.5f + 0.5f * gate[k];

  const float* i = gate;
  const float* f = gate + H;
  float* g = gate + 2 * H;
  const float* o = gate + 3 * H;
  float* c = s.cell;
  for (int k = 0; k < H; ++k)
    c[k] = i[k] * g[k] + f[k] * c[k];
  // g has been used up: it takes tanh(c).
  for (int k = 0; k < H; ++k)
    g[k] = c[k];
  kTanh.Apply(g, H);
  float* h = s.xh + I;
  for (int k = 0; k < H; ++k)
    h[k] = o[k] * g[k];
}

} // namespace lstm
} // namespace nam
