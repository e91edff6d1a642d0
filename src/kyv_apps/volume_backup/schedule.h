// The volume snapshot schedule as one of the scheduler's services: one
// entry per enabled, scheduled volume of every org, counted from the
// anchor in its volume.json.
#pragma once

#include <vector>

#include "kyv_apps/jobs/scheduler.h"
#include "kyv_apps/volume_backup.h"

namespace kyv_apps::volume_backup::schedule {

class Schedule : public kyv_apps::jobs::Scheduled {
 public:
  explicit Schedule(VolumeBackups service) : service_(std::move(service)) {}
  std::vector<kyv_apps::jobs::Entry> entries() override;
  void fire(const kyv_apps::jobs::Entry& entry, std::int64_t due, bool late) override;
  void advance(const kyv_apps::jobs::Entry& entry, std::int64_t now) override;

 private:
  VolumeBackups service_;
};

}  // namespace kyv_apps::volume_backup::schedule
