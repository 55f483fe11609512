// SPDX-License-Identifier: Apache-2.0
// A progress in shared ownership with a recording observer on it, and the
// reports it would send, for tests that assert the exact sequence.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <memory>
#include <vector>

#include "RecordingObserver.h"

namespace Tavrin::Meridane::Foundation::Testing {

struct Observed {
    explicit Observed(float total) : progress(std::make_shared<MxProgress>(total)) {
        progress->addObserver(recorder);
    }
    std::vector<Report> reports() const { return recorder->reports(); }
    Report updated(float delta) const { return Report::updated(progress.get(), delta); }
    Report completed() const { return Report::completed(progress.get()); }

    std::shared_ptr<MxProgress> progress;
    std::shared_ptr<RecordingObserver> recorder = std::make_shared<RecordingObserver>();
};

}  // namespace Tavrin::Meridane::Foundation::Testing
