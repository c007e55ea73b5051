// The tag file: every tag on a line of its own, in document order, except
// that a tag containing '/' joins the tag before it on one line when that tag
// ends with the text after the slash ('<B></B>'). A tag without '/' waits
// for the next tag to decide, so the document's last tag is written only if
// it has a '/'.
#ifndef DETAG_TAG_LOG_H
#define DETAG_TAG_LOG_H

#include "held_tag.h"
#include "text_mode.h"

namespace detag {

// One step per tag, run after the tag is read and before it becomes the
// previous tag. `printed` is 1 when lasttag has been written already.
// Writes only to tagout.
void log_tag(const HeldTag& htag, const HeldTag& lasttag, int& printed, TextModeWriter& tagout);

}  // namespace detag

#endif
