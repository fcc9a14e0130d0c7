// One time step of one LSTM layer: the whole of its per-sample arithmetic (a
// matrix-vector product and the gate activations) in one function, so that a
// vectorised kernel can take its place without touching the model.
#pragma once

namespace nam
{
namespace lstm
{

// The storage one step works on. I = input_size, H = hidden_size.
struct LSTMCellState
{
  const float* weights; // 4H x (I + H), column-major: column j holds the four gates' weights of xh[j]
  const float* bias;    // 4H
  float* xh;            // I + H: the layer's input (set by the caller), then the hidden state h
  float* gates;         // 4H scratch
  float* cell;          // H: the cell state c
  int input_size;
  int hidden_size;
};

// gates = weights x xh + bias, with the gates in the order input i, forget f,
// cell candidate g, output o (H rows each); then, for every k,
//   c[k] = sigmoid(i[k]) tanh(g[k]) + sigmoid(f[k]) c[k]
// and, once every c[k] is updated,
//   h[k] = sigmoid(o[k]) tanh(c[k]),
// written to xh[I + k]. Tanh is the engine's single-precision tanh, and
// sigmoid(v) is computed as (1 + tanh(v / 2)) / 2, the same function, within
// about 1e-7 of 1 / (1 + exp(-v)). Allocates nothing.
void lstm_cell_step(const LSTMCellState& s);

} // namespace lstm
} // namespace nam
