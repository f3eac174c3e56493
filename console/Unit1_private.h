// What the files of TForm1 share and nothing else needs.
#pragma once

#include "quenlix_settings.h"

namespace tavrel::form {

// The window and the waveform picture, in pixels.
constexpr int kFormWidth = 783;
constexpr int kFormHeight = 839;
constexpr int kImageWidth = 690;
constexpr int kImageHeight = 473;
// Words of pre-trigger memory per step of the memory size (ComboBox10).
constexpr int kMemoryStepWords = qxa::kMemoryStepWords;

}  // namespace tavrel::form
