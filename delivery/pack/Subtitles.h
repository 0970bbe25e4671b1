// Text subtitles of a title as WebVTT, one file per video segment, for HLS.
#pragma once

#include "Manifest.h"
#include "MediaInput.h"
#include "OutputTree.h"
#include "PackStatus.h"

namespace quor {

// Converts the input's first subtitle stream (any text format FFmpeg
// decodes, such as mov_text) into subtitles/seg_N.vtt, one for every video
// segment of `video` (empty ones too, so the track covers the title), each
// cue in the segment where it starts. A bitmap subtitle stream is left out
// with a warning and `track` stays without segments.
bool pack_subtitles(MediaInput& input, const TrackInfo& video, OutputTree& tree, TrackInfo& track,
                    PackFailure& failure);

}  // namespace quor
