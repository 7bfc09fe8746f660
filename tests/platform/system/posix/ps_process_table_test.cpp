// The real process table: /bin/ps run with the columns the parser expects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

#include "platform/system/posix/PsProcessTable.h"

namespace {

// Catches wrong ps arguments (missing columns or processes) or output cut short, also while
// this thread blocks the stop signals as the program does.
TEST(PsProcessTable, ListsThisProcessWithItsParent) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  tiralo::system::PsProcessTable table;
  std::string out;
  ASSERT_TRUE(table.runPs(out));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(table.currentPID(), getpid());
  EXPECT_EQ(table.parentPID(), getppid());
  std::istringstream in(out);
  std::string header;
  std::getline(in, header);
  EXPECT_NE(header.find("PID"), std::string::npos);
  EXPECT_NE(header.find("COMMAND"), std::string::npos);
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    long pid = 0, ppid = 0;
    std::string command;
    l >> pid >> ppid >> command;
    if (pid == getpid()) {
      found = true;
      EXPECT_EQ(ppid, getppid());
      EXPECT_NE(command.find("ps_process_table_test"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
