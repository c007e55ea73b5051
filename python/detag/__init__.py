"""The text and the tags of an HTML document, exactly as the detag program writes them.

The text output is the document with every tag removed, whitespace runs
collapsed and a fixed layout for common tags; the tag output lists its tags
one entry per line, an opening tag and its closing tag paired on one line.
Both end their lines with CR LF, and the input is read as a DOS text file:
every CR is dropped and a 1Ah byte ends it.

Every conversion releases the interpreter lock, so threads convert in
parallel.
"""

import collections as _collections
import errno as _errno
import os as _os

from . import _detag

__all__ = ["ArchiveResult", "Converter", "Error", "archive_output_name", "archive_support", "convert",
           "convert_archive", "convert_file", "output_names", "__version__"]

__version__ = _detag.version()


class Error(OSError):
    """A conversion that failed.

    ``strerror`` says what failed, in detag's words; ``filename`` (and
    ``filename2``) name the files concerned where there are any, ``errno``
    the system's reason where it is known, and ``status`` is libdetag's
    status code.
    """

    def __init__(self, status, message, filename=None, filename2=None, err=None):
        super().__init__(err, message, filename, None, filename2)
        self.status = status

    def __reduce__(self):
        # OSError's own would hand its arguments back in OSError's order,
        # not this constructor's (Dask ships exceptions by pickle).
        return (type(self), (self.status, self.strerror, self.filename, self.filename2, self.errno), self.__dict__)


def _words(message, name=""):
    """detag's words for one of its messages, quoting ``name`` (libdetag's own)."""
    return _os.fsdecode(_detag.message(message, _os.fsencode(name)))


def _fail(status, filename=None, filename2=None, err=None):
    raise Error(status, _detag.strerror(status), filename, filename2, err)


def convert(data):
    """Return ``(text, tags)``: the bytes detag writes to STEM.txt and STEM_tag.txt.

    ``data`` is the raw bytes of an HTML document, any bytes-like object
    (bytes, bytearray, memoryview).
    """
    status, text, tags = _detag.convert(data)
    if status != _detag.OK:
        _fail(status)
    return text, tags


class Converter:
    """A document converted as it is fed, in pieces of any size.

    ``feed`` returns what its piece produced so far and ``finish`` the
    rest; joined, they are ``convert`` of the joined input, whatever the
    pieces. Output may lag behind the input by up to 128 KiB of each output.
    After ``finish`` or a failure every call raises. Calls from several
    threads are taken one at a time, each whole: the results joined in the
    order the calls were taken are ``convert`` of the inputs joined in that
    order. In a process forked from the one that made it, every call raises
    ValueError (make a new converter there).
    """

    def __init__(self):
        self._c = _detag.Converter()

    def feed(self, data):
        """Hand over the next piece (any bytes-like object); return ``(text, tags)`` produced."""
        status, text, tags = self._c.feed(data)
        if status == _detag.ERROR_ARGUMENT:
            raise ValueError("the converter has finished")
        if status != _detag.OK:
            _fail(status)
        return text, tags

    def finish(self):
        """End the input; return ``(text, tags)``, the rest of both outputs."""
        status, text, tags = self._c.finish()
        if status == _detag.ERROR_ARGUMENT:
            raise ValueError("the converter has finished")
        if status != _detag.OK:
            _fail(status)
        return text, tags


def _name(path, what):
    try:
        name = _os.fspath(path)
    except TypeError:
        raise TypeError(f"{what} must be str, bytes or os.PathLike, not {type(path).__name__}") from None
    # The system's calls take a name up to its first NUL: the rest would be
    # dropped, and another file used, without a word.
    if ("\0" if isinstance(name, str) else b"\0") in name:
        raise ValueError(f"{what}: embedded null byte")
    return name


def output_names(path):
    """Return ``(text, tags)``, detag's names for the outputs of the HTML file ``path``.

    ``STEM.txt`` and ``STEM_tag.txt`` for ``STEM.htm``, ``.HTM``, ``.html``
    or ``.HTML``; ValueError for any other name.
    """
    name = _name(path, "path")
    names = _detag.output_names(_os.fsencode(name))
    if names is None:
        raise ValueError(f"not a valid HTML file name: {name!r}")
    if isinstance(name, bytes):
        return names
    return _os.fsdecode(names[0]), _os.fsdecode(names[1])


def _reason(path):
    """The system's reason why ``path`` cannot be opened for reading, if any."""
    try:
        fd = _os.open(path, _os.O_RDONLY | getattr(_os, "O_NONBLOCK", 0))
    except OSError as e:
        return e.errno
    _os.close(fd)
    return _errno.EISDIR if _os.path.isdir(path) else None


def _both(text, tag):
    """Either output, as one name a message quotes: the status does not say which failed."""
    return f"{_os.fsdecode(text)} or {_os.fsdecode(tag)}"


def convert_file(path, text=None, tag=None, workers=0):
    """Convert the HTML file ``path`` into the files ``text`` and ``tag``, exactly as detag does.

    With ``text`` and ``tag`` both None, detag's names next to the input
    (see ``output_names``). An existing output is overwritten from its
    start; an output whose name leads to the input, or ``tag`` to ``text``,
    is refused. A large regular file is converted in chunks by ``workers``
    threads (0: one for each usable processor, up to 16; 1: the one pass).
    Raises Error when anything fails, after converting all it could.
    """
    name = _name(path, "path")
    if (text is None) != (tag is None):
        raise ValueError("give both text and tag, or neither")
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int")
    if workers < 0:
        raise ValueError("workers must be 0 or more")
    if text is None:
        text, tag = output_names(name)
    text, tag = _name(text, "text"), _name(tag, "tag")
    status = _detag.convert_file(_os.fsencode(name), _os.fsencode(text), _os.fsencode(tag), min(workers, 2**32 - 1))
    if status == _detag.OK:
        return None
    if status == _detag.ERROR_OPEN:
        raise Error(status, _words(_detag.MESSAGE_CANT_OPEN), name, None, _reason(name))
    if status == _detag.ERROR_CREATE:
        missing = [n for n in (text, tag) if not _os.path.isdir(_os.path.dirname(_os.path.abspath(n)))]
        raise Error(status, _words(_detag.MESSAGE_CREATE, _both(text, tag)), text, tag,
                    _errno.ENOENT if missing else None)
    if status == _detag.ERROR_READ:
        raise Error(status, _words(_detag.MESSAGE_READ, name), name)
    if status == _detag.ERROR_HOLD:
        raise Error(status, _words(_detag.MESSAGE_CONVERT, name), name)
    if status == _detag.ERROR_WRITE:
        raise Error(status, _words(_detag.MESSAGE_WRITE, _both(text, tag)), text, tag)
    if status == _detag.ERROR_CLOSE:
        raise Error(status, _words(_detag.MESSAGE_CLOSE, name), name)
    _fail(status, name)


ArchiveResult = _collections.namedtuple("ArchiveResult", "documents passed_over failures bytes_read")
ArchiveResult.__doc__ = """What convert_archive did, the counts of detag-batch's summary.

``documents`` taken from the archive (converted, or said not to be),
members ``passed_over`` (links, folders, other names), ``failures`` as
detag-batch counts them, and the archive's ``bytes_read``.
"""

_NO_ARCHIVES = ("this detag module was built without archive support "
                "(libdetag without libarchive: install libarchive-dev and build it again)")


def archive_support():
    """Whether this module converts archives (it was built with libarchive)."""
    return _detag.ARCHIVES


def _archive_name(input):
    name = _name(input, "input")
    if not _detag.ARCHIVES:
        raise NotImplementedError(_NO_ARCHIVES)
    return name


def archive_output_name(input):
    """The name, without a folder, of the tar convert_archive writes into a folder for the archive ``input``.

    Its last component without its archive suffixes, then ``.tar``
    (``site.tar.gz`` and ``site.zip`` give ``site.tar``). Raises Error
    for an input that cannot be looked at, ValueError for one that is no
    archive.
    """
    name = _archive_name(input)
    got = _detag.archive_output_name(_os.fsencode(name))
    if got == _detag.ERROR_ARGUMENT:
        raise ValueError(f"not an archive (a tar, a zip or a WARC): {name!r}")
    if isinstance(got, int):
        raise Error(got, _detag.strerror(got), name, None, _reason(name))
    return got if isinstance(name, bytes) else _os.fsdecode(got)


def convert_archive(input, output, workers=0):
    """Convert the archive ``input`` into ``output`` as ``detag-batch -o OUTPUT INPUT`` does; return an ArchiveResult.

    ``input`` is a tar (plain or compressed), a zip or a WARC, told by
    its content: each member named .htm, .HTM, .html or .HTML, each HTML
    response's body and HTML resource of a WARC, is converted as detag
    converts it. ``output`` is a folder (``"DIR/"``, or one that exists; a
    pathlib.Path drops the final "/"), the outputs then going into
    ``DIR/`` + archive_output_name, or a ``FILE.tar``, ``.tar.gz`` or
    ``.tar.zst`` (not for a WARC), or a ``FILE.warc`` or ``.warc.gz``
    (conversion records). The output is written
    under a temporary name and renamed into place once whole. ``workers``
    threads convert (0: one per usable processor). Raises Error when
    anything failed, after converting all it could: its ``messages`` are
    detag-batch's lines (without "detag-batch: "), its ``result`` the
    counts. Raises NotImplementedError where the module was built without
    archive support.
    """
    name = _archive_name(input)
    out = _name(output, "output")
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int")
    if workers < 0:
        raise ValueError("workers must be 0 or more")
    status, lines, *counts = _detag.convert_archive(_os.fsencode(name), _os.fsencode(out), min(workers, 4096))
    result = ArchiveResult(*counts)
    if status == _detag.OK:
        return result
    messages = [_os.fsdecode(line) for line in lines]
    if messages:
        words = messages[0] if len(messages) == 1 else f"{messages[0]} (and {len(messages) - 1} more)"
    elif status == _detag.ERROR_ARGUMENT:
        words = (f"not an archive (a tar, a zip or a WARC): {name!r}" if _os.path.exists(name) and
                 _detag.archive_output_name(_os.fsencode(name)) == _detag.ERROR_ARGUMENT else
                 f"the output is neither a folder (DIR/) nor a FILE.tar, .tar.gz, .tar.zst, .warc or .warc.gz: {out!r}")
    else:
        words = _detag.strerror(status)
    error = Error(status, words, name, out)
    error.messages = messages
    error.result = result
    raise error
