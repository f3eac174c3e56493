// Internal to the layer and its tests: the scale of the layer's waits for boards.
#pragma once

namespace qxa::internal {

// From now on AwaitBoardsIdle waits at most its limit x `scale` (1 until changed; a negative
// scale counts as 0, which still reads every board's status once). Tests of a wait that runs
// out set it low, so that they do not sit out the real limit; front ends never call it, and
// always wait the full time.
void SetWaitScale(double scale);

// The scale SetWaitScale set.
double WaitScale();

}  // namespace qxa::internal
