#pragma once

#include <string>

// Captures the server's log lines through its log sink, one stream at a
// time, the way a test reads what a component printed:
//
//   nuvtest::captureLogOutput();
//   trackManager.setTrackMute (id, true);
//   EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Track 1001 muted\n");
//
// While a stream is captured its lines are kept instead of printed; the
// other stream still reaches the console. Any thread may log meanwhile.
namespace nuvtest
{
// Starts capturing standard-output lines (again), forgetting earlier ones.
void captureLogOutput();
// Stops capturing standard-output lines and returns them.
std::string takeLogOutput();

void captureLogErrors();
std::string takeLogErrors();
} // namespace nuvtest
