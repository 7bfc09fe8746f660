// The real /bin/ps through the tap's own parser: this process and its parent are in the
// table as the program reads it, also with stop signals blocked in the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/system/posix/PosixProcessTable.h"
#include "tap/Discovery.h"

using namespace tiralo;

// Catches ps not run, its output not read to the end, or a parse that loses real rows.
TEST(PosixProcessTable, ThisProcessIsInTheTable) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  system::PosixProcessTable table;
  EXPECT_EQ(table.currentPID(), getpid());
  EXPECT_EQ(table.parentPID(), getppid());
  auto rows = tap::readProcessTable(table);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(rows);
  bool self = false;
  for (const auto& r : *rows)
    if (r.pid == getpid()) {
      self = true;
      EXPECT_EQ(r.ppid, getppid());
      EXPECT_NE(r.command.find("posix_process_table_test"), std::string::npos) << r.command;
    }
  EXPECT_TRUE(self);
  EXPECT_GT(rows->size(), 2u);
}
