// The console's live view: the time of one frame of 16 channels x 1,000,000 scans reduced to
// the display's width, the time from the trigger to the first live frame, and the console's
// CPU (the whole process, and its window thread) with the view on and off in turns during one
// ring run of 16 paced boards at full rate (16 channels, 64 us). Prints "name: value unit"
// lines.
// Usage: tavrel-live-bench [SECONDS per CPU measurement, default 3]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "best_time.h"
#include "quenlix_sim.h"

namespace {

// CPU time of the process or of the calling thread.
double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the window's event loop for `ms`, waiting for events as the console does (a loop of
// processEvents calls would keep the thread busy and hide what the view costs).
void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool PumpUntil(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// One frame of `scans` x 16 channels, best of `rounds`, in milliseconds.
double FrameMs(TForm1& form, const std::vector<uint16_t>& samples, int64_t scans, int rounds) {
  return BestMilliseconds(rounds, [&] { form.DrawLiveFrame(samples.data(), scans, 16); });
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;

  {
    TForm1 form;
    form.PageControl1->setCurrentIndex(1);
    constexpr int64_t kScans = 1000000;
    std::vector<uint16_t> samples(static_cast<size_t>(kScans) * 16);
    for (int64_t j = 0; j < kScans; ++j) {
      for (int k = 0; k < 16; ++k) {
        samples[j * 16 + k] = static_cast<uint16_t>(
            32768 + 20000 * std::sin(static_cast<double>(j) / (500 + 37 * k)));
      }
    }
    std::printf("live frame 16 ch x 1000000 scans: %.2f ms\n", FrameMs(form, samples, kScans, 10));
    std::printf("live frame 16 ch x 15625 scans (1 s at 64 us): %.3f ms\n",
                FrameMs(form, samples, 15625, 50));
    // The same signal as two's complement codes: the same picture.
    for (uint16_t& w : samples) w ^= 0x8000;
    form.Model().ad_code = 1;
    std::printf("live frame 16 ch x 1000000 scans, two's complement: %.2f ms\n",
                FrameMs(form, samples, kScans, 10));
  }

  std::string list;
  for (int id = 0; id < 16; ++id) list += (id ? ",sim:" : "sim:") + std::to_string(id) + "/paced=1";
  if (QxSim_Configure(list.c_str()) != 16) return 1;
  TForm1 form;
  form.Button[2]->click();
  form.Button[3]->click();
  form.PageControl1->setCurrentIndex(1);
  form.ComboBox[9]->setCurrentIndex(8);  // blocks of 256 scans: 16 ms at 64 us

  // Trigger to the first live frame: a software trigger fires at the start.
  form.Edit[5]->setText("15625");
  form.Button[4]->click();
  form.Button[5]->click();
  if (form.Edit[11]->text() != "Sampling start success") return 1;
  // Board 0, started last, triggers the others as the start returns.
  QElapsedTimer timer;
  timer.start();
  if (PumpUntil([&] { return form.Live().Frames() > 0; }, 10000)) {
    std::printf("trigger to first live frame (16 boards, blocks of 256 scans): %lld ms\n",
                static_cast<long long>(timer.elapsed()));
  }
  PumpUntil([&] { return form.Button[5]->text() == form.tr("サンプリング"); }, 30000);

  // CPU with the view off and on in one ring run: in turns, so that a change of the load
  // beside the run weighs on both alike. The window is shown, so its repaints count too.
  form.show();
  form.CheckBox[1]->setChecked(true);
  form.Edit[5]->setText("1048576");
  form.Button[4]->click();
  form.Button[5]->click();
  if (form.Edit[11]->text() != "Sampling start success") return 1;
  constexpr int kTurns = 4;
  const int ms = static_cast<int>(seconds * 1000 / kTurns);
  Pump(300);
  double process[2] = {}, thread[2] = {}, wall[2] = {};
  int frames[2] = {};
  for (int turn = 0; turn < 2 * kTurns; ++turn) {
    const bool on = turn % 2 == 1;
    form.LiveCheck->setChecked(on);
    Pump(100);  // the change settles: the first frame after turning the view on is no part
    const int frames_before = form.Live().Frames();
    const double cpu_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread_before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    Pump(ms);
    wall[on] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    process[on] += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
    thread[on] += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_before;
    frames[on] += form.Live().Frames() - frames_before;
  }
  const double rate = form.Live().ScansPerSecond();
  form.Button[7]->click();
  auto percent = [&](const double* cpu, bool on) { return 100.0 * cpu[on] / wall[on]; };
  std::printf("machine: %d cores\n",
              std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  std::printf("console CPU, 16 boards at 64 us, live view off: %.1f %% of one core\n",
              percent(process, false));
  std::printf("console CPU, 16 boards at 64 us, live view on: %.1f %% of one core\n",
              percent(process, true));
  std::printf("live view added CPU: %.1f %% of one core\n",
              percent(process, true) - percent(process, false));
  std::printf("window thread CPU, live view off: %.1f %%, on: %.1f %% of one core\n",
              percent(thread, false), percent(thread, true));
  std::printf("live view frames: %.1f per second, board rate seen: %.0f scans/s\n",
              frames[1] / wall[1], rate);
  return 0;
}
