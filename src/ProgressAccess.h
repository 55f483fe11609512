// SPDX-License-Identifier: Apache-2.0
// How the library's own sources reach a progress's private data, which the
// public header keeps private.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <memory>

namespace Tavrin::Meridane::Foundation::Detail {

struct ProgressAccess {
    using Private = MxProgress::MxProgressPrivate;

    static Private& of(const MxProgress& progress) { return *progress.privateData; }
    static const std::shared_ptr<Private>& shared(const MxProgress& progress) {
        return progress.privateData;
    }
};

using Private = ProgressAccess::Private;

}  // namespace Tavrin::Meridane::Foundation::Detail
