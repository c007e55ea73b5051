// The tag file: every tag on a line of its own, in document order, except
// that a tag containing '/' joins the tag before it on one line when that tag
// ends with the text after the slash ('<B></B>'). A tag without '/' waits
// for the next tag to decide, so the document's last tag is written only if
// it has a '/'.
#ifndef DETAG_TAG_LOG_H
#define DETAG_TAG_LOG_H

#include <cstdint>

#include "held_tag.h"
#include "text_mode.h"

namespace detag {

// One step per tag, run after the tag is read and before it becomes the
// previous tag. `printed` is 1 when lasttag has been written already.
// Writes only to tagout.
//
// `printed` may also be PassState::kUnknown, for a pass that starts in the
// middle of a document; then `pending` must be given. The first step that
// would write lasttag only if `printed` were 0 writes it to `pending`
// instead and stores tagout's position in `*pending_mark`; `printed` is
// known from that step on.
void log_tag(const HeldTag& htag, const HeldTag& lasttag, int& printed, TextModeWriter& tagout,
             TextModeWriter* pending = nullptr, std::uint64_t* pending_mark = nullptr);

}  // namespace detag

#endif
