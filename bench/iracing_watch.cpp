// One telemetry reading through the layout reader over a file: the full variable set and a
// session-info text of about 100 KB, unchanged (the usual case) or updated (parsed again).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>

#include "app/iracing_watch/iracing_watcher.hpp"
#include "app/iracing_watch/memory_layout_reader.hpp"
#include "tests/iracing_watch/irsdk_layout_writer.hpp"

namespace {

using namespace kerbcall;
using kerbcall::testing::IrsdkLayoutWriter;

// A document shaped like the simulator's: a weekend, three sessions with results, and a
// full grid of drivers, grown to at least 100 KB.
std::string session_info_text(int cars) {
  std::string s = "---\nWeekendInfo:\n TrackName: limerock\n TrackDisplayName: Lime Rock Park\n";
  s += " SubSessionID: 51234567\n TrackLength: 2.41 km\n TrackCity: Lakeville\n TrackCountry: USA\n";
  s += " WeekendOptions:\n  NumStarters: 40\n  StartingGrid: 2x2 inline pole on left\n\n";
  s += "SessionInfo:\n Sessions:\n";
  const char* types[] = {"Practice", "Lone Qualify", "Race"};
  for (int n = 0; n < 3; ++n) {
    s += " - SessionNum: " + std::to_string(n) + "\n   SessionLaps: " + (n == 2 ? "30" : "unlimited") +
         "\n   SessionTime: 1800.0000 sec\n   SessionType: " + types[n] + "\n   ResultsPositions:\n";
    for (int c = 0; c < cars; ++c) {
      s += "   - Position: " + std::to_string(c + 1) + "\n     ClassPosition: " + std::to_string(c) +
           "\n     CarIdx: " + std::to_string(c) +
           "\n     Lap: 29\n     Time: 1805.1234\n     FastestLap: 7\n" +
           "     FastestTime: 61.2345\n     LastTime: 62.0001\n     LapsLed: 0\n     LapsComplete: 30\n" +
           "     JokerLapsComplete: 0\n     LapsDriven: 30.000\n     Incidents: 4\n     ReasonOutId: 0\n" +
           "     ReasonOutStr: Running\n";
    }
  }
  s += "\nDriverInfo:\n DriverCarIdx: 5\n Drivers:\n";
  for (int c = 0; c < cars; ++c) {
    s += " - CarIdx: " + std::to_string(c) + "\n   UserName: Driver: number #" + std::to_string(c) +
         "\n   AbbrevName: Number, D\n   Initials: DN\n   UserID: " + std::to_string(100000 + c) +
         "\n   TeamID: 0\n   TeamName: Team " + std::to_string(c) + " - fast & furious" +
         "\n   CarNumber: \"" + std::to_string(c) + "\"\n   CarNumberRaw: " + std::to_string(c) +
         "\n   CarPath: mx5 mx52016\n   CarClassID: 74\n   CarID: 67\n   CarIsPaceCar: 0\n   CarIsAI: 0\n" +
         "   CarScreenName: Global Mazda MX-5 Cup\n   CarScreenNameShort: MX-5 Cup\n   IRating: 1350\n" +
         "   LicLevel: 12\n   LicSubLevel: 349\n   LicString: C 3.49\n   LicColor: 0x0000ff\n" +
         "   IsSpectator: 0\n   ClubName: Northeast\n   DivisionName: Division 5\n   CurDriverIncidentCount: "
         "4\n";
  }
  // The car's setup, as the simulator appends it.
  s += "\nCarSetup:\n UpdateCount: 1\n";
  for (int i = 0; s.size() < 100 * 1024; ++i) {
    s += " Corner" + std::to_string(i) +
         ":\n  ColdPressure: 124 kPa\n  LastHotPressure: 131 kPa\n"
         "  LastTempsOMI: 41C, 43C, 45C\n  TreadRemaining: 100%, 100%, 100%\n";
  }
  s += "...\n";
  return s;
}

struct Fixture {
  Fixture() {
    path =
        (std::filesystem::temp_directory_path() / ("kerbcall_bench_" + std::to_string(::getpid()) + ".bin"))
            .string();
    const char* ints[] = {"SessionNum",       "SessionState",       "Lap",
                          "LapCompleted",     "PlayerCarPosition",  "PlayerCarMyIncidentCount",
                          "SessionLapsTotal", "SessionLapsRemainEx"};
    for (const char* n : ints) w.var(n, IrsdkVarType::int_);
    w.var("SessionFlags", IrsdkVarType::bitfield).var("OnPitRoad", IrsdkVarType::bool_);
    w.var("PitstopActive", IrsdkVarType::bool_).var("FuelLevel", IrsdkVarType::float_);
    w.var("FuelLevelPct", IrsdkVarType::float_).var("PlayerCarTowTime", IrsdkVarType::float_);
    w.var("SessionTimeTotal", IrsdkVarType::double_).var("SessionTimeRemain", IrsdkVarType::double_);
    // The rest of a full set: about 300 variables, the per-car arrays 64 long.
    for (int i = 0; i < 250; ++i) w.var("Channel" + std::to_string(i), IrsdkVarType::float_);
    for (int i = 0; i < 34; ++i) w.var("CarIdxChannel" + std::to_string(i), IrsdkVarType::float_, 64);
    text = session_info_text(60);
    w.session_info(text);
    w.set("SessionNum", 2);
    w.set("SessionState", S_RACING);
    w.set("Lap", 5);
    w.set("PlayerCarPosition", 4);
    w.set("FuelLevel", 30.0);
    w.tick();
    w.write(path);
    watcher.ir = std::make_unique<MemoryLayoutReader>(make_file_source(path));
    watcher._tick();  // attach
    watcher._tick();  // the session and its first events
  }
  ~Fixture() { std::filesystem::remove(path); }

  IrsdkLayoutWriter w;
  std::string path, text;
  boost::asio::io_context io;
  IRacingWatcher::EventQueue queue{io.get_executor()};
  IRacingWatcher watcher{queue, 4.0, nullptr, [] { return 0.0; }};
};

void BM_ReadingSessionInfoUnchanged(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.watcher._tick();
  state.counters["session_info_bytes"] = static_cast<double>(f.text.size());
  state.counters["parses"] =
      static_cast<double>(static_cast<MemoryLayoutReader&>(*f.watcher.ir).session_info_parses());
}
BENCHMARK(BM_ReadingSessionInfoUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ReadingSessionInfoParsed(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.w.session_info(f.text);  // the same text under a new update counter
    f.w.write(f.path);
    state.ResumeTiming();
    f.watcher._tick();
  }
  state.counters["session_info_bytes"] = static_cast<double>(f.text.size());
  state.counters["parses"] =
      static_cast<double>(static_cast<MemoryLayoutReader&>(*f.watcher.ir).session_info_parses());
}
BENCHMARK(BM_ReadingSessionInfoParsed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
