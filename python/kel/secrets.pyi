import os as os
import uuid as uuid
from pathlib import Path as Path
from typing import Any, Callable, Optional, TypeVar

from cryptography.fernet import Fernet as Fernet
from kel_fields import BooleanField as BooleanField, StringField as StringField
from kel_meta import VirtualWorker as VirtualWorker

_S = TypeVar("_S", bound="Secrets")

def get_top_secret(key: str) -> str: ...

class Secrets(VirtualWorker):
    top_secret: str
    owner_name: Optional[str]
    name: Optional[str]
    encrypted_secret: Optional[str]
    is_file: bool
    file_path: str
    file_name: Optional[str]
    @classmethod
    def secret_parser(cls, source: Any, owner_name: str = "", prefix: str = "") -> Any: ...
    @classmethod
    def secret_composer(
        cls,
        raw_string: str,
        secret_manager: Optional[Callable[[str, Any, Any], str]] = None,
        owner_name: str = "",
        prefix: str = "",
    ) -> str: ...
    @classmethod
    def encrypt(cls, data: str, key: str) -> str: ...
    @classmethod
    def decrypt(cls, data: str, key: str) -> str: ...
    @classmethod
    def get_secret_from_id(cls, secret_id: str, owner_name: str = "", prefix: str = "") -> str: ...
    def __init__(self, **kwargs: Any) -> None: ...
    def update_secret(self: _S, new_secret: str) -> _S: ...
