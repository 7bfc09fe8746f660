// The stand-in workspace: running applications from the scenario section "workspace"
// (docs/sim-scenarios.md), with solid or two-tone icons of any size.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/workspace/Workspace.h"

namespace tiralo::workspace {

class SimWorkspace : public Workspace {
 public:
  explicit SimWorkspace(std::vector<RunningApplication> apps) : apps_(std::move(apps)) {}
  std::vector<RunningApplication> runningApplications() override { return apps_; }

 private:
  std::vector<RunningApplication> apps_;
};

std::unique_ptr<SimWorkspace> sim_workspace_from_json(const std::string& sectionJson,
                                                      std::string& error);
std::unique_ptr<SimWorkspace> sim_workspace_from_file(const std::string& path, std::string& error);

}  // namespace tiralo::workspace
