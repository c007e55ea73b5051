import os
from typing import List, NamedTuple, Optional, Tuple, Union

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_BytesLike = Union[bytes, bytearray, memoryview]

__version__: str

class Error(OSError):
    status: int
    messages: List[str]  # convert_archive's
    result: "ArchiveResult"  # convert_archive's
    def __init__(self, status: int, message: str, filename: Optional[_Path] = ..., filename2: Optional[_Path] = ...,
                 err: Optional[int] = ...) -> None: ...

def convert(data: _BytesLike) -> Tuple[bytes, bytes]: ...

class Converter:
    def __init__(self) -> None: ...
    def feed(self, data: _BytesLike) -> Tuple[bytes, bytes]: ...
    def finish(self) -> Tuple[bytes, bytes]: ...

def output_names(path: _Path) -> Tuple[str, str]: ...
def convert_file(path: _Path, text: Optional[_Path] = ..., tag: Optional[_Path] = ..., workers: int = ...) -> None: ...

class ArchiveResult(NamedTuple):
    documents: int
    passed_over: int
    failures: int
    bytes_read: int

def archive_support() -> bool: ...
def archive_output_name(input: _Path) -> Union[str, bytes]: ...
def convert_archive(input: _Path, output: _Path, workers: int = ...) -> ArchiveResult: ...
