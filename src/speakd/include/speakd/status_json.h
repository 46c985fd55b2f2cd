// The JSON answers of the queue's routes: GET /status's view of the queue and the counts of
// POST /stop and POST /clear. Compact, keys in a fixed order, times in UTC as RFC 3339 with whole
// seconds ("2026-12-29T18:00:00Z"), texts escaped as util/json_string.h says.
#pragma once

#include <string>

#include "speaker/announcement.h"

namespace speakd {

// {"speaking":{"text":…,"priority":…,"source":…,"since":…} or null,
//  "waiting":[{"text":…,"priority":…,"source":…},…],"spoken":N,"failed":N,"started":…};
// with a local voice, "fallbacks":N (the spoken texts it spoke) after "failed".
std::string StatusJSON(const QueueStatus& status);

// {"stopped":N,"cancelled":N}
std::string StopCountsJSON(const StopCounts& counts);

}  // namespace speakd
