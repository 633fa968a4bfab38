// The whole system in a virtual X server, driven as scripts/demo drives it:
// the real Morlit, Oscilloscope and Corvale processes on the simulated bench.
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

bool Installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct DemoRun {
  int status = -1;
  std::string output;
};

DemoRun RunDemo(const fs::path& out) {
  const std::string command = "VELKON_DEMO_NO_BUILD=1 VELKON_DEMO_BUILD='" BUILD_DIR "' VELKON_DEMO_OUT='" +
                              out.string() + "' VELKON_MESSAGEBOX=stderr '" DEMO_SCRIPT "' --headless 2>&1";
  DemoRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 512> chunk{};
  while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) run.output += chunk.data();
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Rows (top, bottom) of the pixels of one colour; (-1, -1) when there are none.
std::pair<int, int> RowsOf(const QImage& image, QRgb colour, int* count) {
  int top = -1, bottom = -1;
  *count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF)) continue;
      ++*count;
      if (top < 0) top = y;
      bottom = y;
    }
  }
  return {top, bottom};
}

TEST(EndToEndTest, ThePanelFeedsBothDisplaysAndClosingItEndsEverything) {
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "import", "xwininfo"}) {
    if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  std::string pattern = (fs::temp_directory_path() / "morlit-e2e-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  const DemoRun run = RunDemo(dir / "shots");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("ended with status 0 and no sanitizer report; no shared memory left"), std::string::npos)
      << run.output;

  QImage scope(QString::fromStdString((dir / "shots" / "oscilloscope.png").string()));
  ASSERT_FALSE(scope.isNull()) << run.output;
  EXPECT_EQ(scope.width(), 680);
  EXPECT_EQ(scope.height(), 544);
  // The bench's sensor 0x81: value1 32768 +- 20000 (50 Hz), value2 32768 +-
  // 12000 (120 Hz), value3 20000 +- 5000 (7 Hz): rows 415 - value / 164.
  struct Trace {
    QRgb colour;
    int top, bottom;  // the rows the signal spans, a few rows of slack each side
  };
  for (const Trace& t : {Trace{0xFFFF00, 94, 338}, Trace{0xFF00FF, 143, 289}, Trace{0x00FFFF, 257, 330}}) {
    int count = 0;
    const auto [top, bottom] = RowsOf(scope, t.colour, &count);
    EXPECT_GT(count, 200) << std::hex << t.colour;
    EXPECT_NEAR(top, t.top, 8) << std::hex << t.colour;
    EXPECT_NEAR(bottom, t.bottom, 8) << std::hex << t.colour;
  }
  for (const char* shot : {"morlit.png", "corvale.png"}) {
    EXPECT_FALSE(QImage(QString::fromStdString((dir / "shots" / shot).string())).isNull()) << shot;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
