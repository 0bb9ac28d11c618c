#pragma once
// The desktop's threads besides the GUI thread: the one Qt draws with, and the one pool our own
// background jobs run on.

#include <functional>

namespace tavro::ui {

// Qt's raster engine cuts large fills, scalings and image conversions into pieces for its global
// thread pool and waits for them. A pool thread that cannot start (at the user's process limit)
// would leave the GUI thread waiting forever, so the pool gets one thread, started here and kept:
// drawing never needs a new one. Call once, after the QApplication is made.
void ReserveDrawingThread();

// Runs job on a pool of our own (exports, opening folders), so that a slow job never holds up a
// drawing waiting for Qt's pool. Any thread.
void RunInBackground(std::function<void()> job);

}  // namespace tavro::ui
