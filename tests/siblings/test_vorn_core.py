"""Tests of the vorn_core stand-in: the behaviours the library leans on."""

import abc
import asyncio
import inspect
import logging
import subprocess
import sys
import types
import warnings
from typing import Generic, TypeVar
from unittest.mock import MagicMock

import pytest
from pydantic import BaseModel, ValidationError, field_validator

import vorn_core
import vorn_core.utils
from vorn_core.constants import DefaultChunkMetadata
from vorn_core.exceptions import BaseError, DebugInfo, MissingOptionalPackageError
from vorn_core.logging import LoggerManager
from vorn_core.schema import Chunk, Component, ContextConfig, main
from vorn_core.schema.multimodal import Media, MediaType
from vorn_core.utils import retries
from vorn_core.utils.imports import check_optional_packages, deprecated
from vorn_core.utils.retries import RetryConfig, retry

T = TypeVar("T")


# Package surface


@pytest.mark.parametrize(
    ("module", "name"),
    [
        ("vorn_core.schema", "Component"),
        ("vorn_core.schema", "main"),
        ("vorn_core.schema.chunk", "Chunk"),
        ("vorn_core.schema.chunk", "ContextConfig"),
        ("vorn_core.event", "EventEmitter"),
        ("vorn_core.logging", "LoggerManager"),
        ("vorn_core.utils", "LoggerManager"),
        ("vorn_core.exceptions", "BaseError"),
        ("vorn_core.exceptions", "DebugInfo"),
        ("vorn_core.utils.imports", "check_optional_packages"),
        ("vorn_core.utils.imports", "deprecated"),
        ("vorn_core.utils.retries", "RetryConfig"),
        ("vorn_core.utils", "retry"),
    ],
)
def test_root_reexports_the_same_objects(module, name):
    assert getattr(vorn_core, name) is getattr(sys.modules[module], name)


def test_utils_retry_attribute_is_the_function_not_a_module():
    assert vorn_core.utils.retry is retry and inspect.iscoroutinefunction(vorn_core.utils.retry)


def test_importing_the_root_loads_no_heavy_dependency():
    code = "import sys, vorn_core; print(sorted({'pandas', 'aiohttp', 'lightrag'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# Component and its logger


class Plain(Component):
    pass


def test_logger_exists_before_any_initialiser_and_is_named_after_the_concrete_class():
    instance = object.__new__(Plain)  # no __init__ at all
    assert instance._logger is logging.getLogger("Plain")
    assert "_logger" not in instance.__dict__


def test_logger_assignment_wins_and_component_init_never_clobbers_it():
    instance = object.__new__(Plain)
    own = logging.getLogger("own-logger")
    instance._logger = own
    Component.__init__(instance, anything=1, other="x")
    assert instance._logger is own
    del instance._logger
    assert instance._logger.name == "Plain"


def test_logger_read_on_the_class_gives_the_descriptor():
    descriptor = Component.__dict__["_logger"]
    assert Plain._logger is descriptor
    assert not hasattr(type(descriptor), "__set__")


def test_component_combines_with_generic_abc_and_other_bases():
    class Retriever(Component, Generic[T]):
        pass

    class Abstract(Retriever[int], abc.ABC):
        @abc.abstractmethod
        def step(self): ...

    class Mixin(Component):
        def from_config(self):
            return "mixin"

    class Both(Abstract, Mixin):
        def step(self):
            return 1

    assert type(Component) is type and type(Abstract) is abc.ABCMeta
    with pytest.raises(TypeError):
        Abstract()
    both = Both()
    assert both.from_config() == "mixin" and both._logger.name == "Both"
    both.anything = 3  # instances keep a __dict__


# main


class Base(Component):
    @main
    async def retrieve(self, query=None, query_filter=None, **kwargs):
        return ("base", query, query_filter, kwargs)


class Child(Base):
    @main
    async def retrieve(self, query=None, **kwargs):
        return ("child", await super().retrieve(query, **kwargs))


async def test_main_wrapper_binds_passes_arguments_and_works_through_super():
    assert await Child().retrieve("q", query_filter="f", top_k=3) == ("child", ("base", "q", "f", {"top_k": 3}))
    assert await Base().retrieve(query="k") == ("base", "k", None, {})


def test_main_keeps_coroutine_status_signature_and_marks_only_the_wrapper():
    async def entry(self, query, *, top_k=None): ...

    wrapped = main(entry)
    assert wrapped is not entry and wrapped.__wrapped__ is entry
    assert inspect.iscoroutinefunction(wrapped)
    assert str(inspect.signature(wrapped)) == "(self, query, *, top_k=None)"
    assert wrapped.__vorn_main__ is True and not hasattr(entry, "__vorn_main__")


@pytest.mark.parametrize("order", ["abstract_inside", "abstract_outside"])
def test_main_cooperates_with_abstractmethod_in_either_order(order):
    class Step(Component, abc.ABC):
        if order == "abstract_inside":

            @main
            @abc.abstractmethod
            async def run(self): ...
        else:

            @abc.abstractmethod
            @main
            async def run(self): ...

    assert Step.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError):
        Step()


async def test_main_accepts_callables_without_a_dict_and_awaits_only_awaitables():
    wrapped = main(len)  # a C-level callable: main must not write attributes on it
    assert await wrapped([1, 2, 3]) == 3
    assert not hasattr(len, "__vorn_main__")


# Chunk


@pytest.mark.parametrize("bad_id", [5, None, b"id", 1.5])
def test_chunk_id_must_be_text(bad_id):
    with pytest.raises(ValidationError):
        Chunk(id=bad_id)


@pytest.mark.parametrize(
    ("given", "expected"), [(5, 5.0), ("0.5", 0.5), (None, None), (0.25, 0.25)]
)
def test_chunk_score_is_lax_float(given, expected):
    assert Chunk(id="a", score=given).score == expected


def test_chunk_rejects_bad_score_and_unknown_fields():
    with pytest.raises(ValidationError):
        Chunk(id="a", score="abc")
    with pytest.raises(ValidationError):
        Chunk(id="a", contents="typo")


@pytest.mark.parametrize("content", ["text", b"raw", 7, None])
def test_chunk_content_accepts_anything(content):
    assert Chunk(id="a", content=content).content == content


def test_chunk_defaults_and_field_layout():
    chunk = Chunk(id="a", metadata=None)
    assert (chunk.content, chunk.metadata, chunk.score) == ("", {}, None)
    assert list(Chunk.model_fields) == ["id", "content", "metadata", "score"]
    assert Chunk(id="b").metadata is not Chunk(id="c").metadata
    assert inspect.getattr_static(chunk, "id") == "a" and inspect.getattr_static(chunk, "score") is None


def test_chunk_metadata_is_its_own_mutable_dict_with_nested_identity():
    nested = {"deep": [1]}
    given = {"a": nested, "b": 2, "c": 3}
    chunk = Chunk(id="x", metadata=given)
    assert chunk.metadata["a"] is nested
    assert chunk.metadata is chunk.metadata
    del chunk.metadata["b"]
    chunk.metadata["d"] = 4
    assert list(chunk.metadata) == ["a", "c", "d"] and "b" not in chunk.metadata
    assert given == {"a": nested, "b": 2, "c": 3}  # only the outer dict was copied


def test_chunk_score_assignment_equality_hashing_and_deep_copy():
    chunk = Chunk(id="x", content="c", metadata={"k": [1]})
    chunk.score = "not validated"
    assert chunk.score == "not validated"
    chunk.score = 0.3
    assert chunk == Chunk(id="x", content="c", metadata={"k": [1]}, score=0.3)
    assert hash(chunk.id) == hash("x")
    with pytest.raises(TypeError):
        hash(chunk)
    copy = chunk.model_copy(deep=True, update={"score": 0.9})
    assert copy.score == 0.9 and chunk.score == 0.3
    assert copy.metadata == chunk.metadata and copy.metadata["k"] is not chunk.metadata["k"]


def test_chunk_is_usable_as_a_field_type_and_dumps_to_plain_dicts():
    class Result(BaseModel):
        chunks: list[Chunk]

    class Special(Chunk):
        pass

    result = Result(chunks=[Chunk(id="a", content="x"), Special(id="b")])
    assert isinstance(result.chunks[1], Chunk)
    assert result.model_dump()["chunks"][0] == {"id": "a", "content": "x", "metadata": {}, "score": None}


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        (None, "body"),
        (ContextConfig(fields=["content"], template="{content}"), "body"),
        (ContextConfig(fields=["id", "score"], template="[{id}] {score} {content}"), "[c1]  {content}"),
        (ContextConfig(fields=["title", "missing"], template='{"t": "{title}"}|{missing}|'), '{"t": "A {b}"}||'),
        (ContextConfig(fields=["content", "none"], template="{ content } {none}"), "{ content } "),
    ],
)
def test_to_context_fills_only_listed_placeholders(config, expected):
    chunk = Chunk(id="c1", content="body", metadata={"title": "A {b}", "none": None})
    assert chunk.to_context(config) == expected


def test_get_media_metadata_reads_media_entries_by_type():
    image = Media(type=MediaType.IMAGE, url="a.png")
    chunk = Chunk(
        id="m",
        metadata={
            DefaultChunkMetadata.MEDIA: [image, {"type": "audio", "url": "b.mp3"}, "junk", 3, {"type": "image"}]
        },
    )
    everything = chunk.get_media_metadata(None)
    assert [m.type for m in everything] == ["image", "audio", "image"] and everything[0] is image
    assert [m.url for m in chunk.get_media_metadata(MediaType.IMAGE)] == ["a.png", None]
    assert chunk.get_media_metadata(None) is not everything
    assert Chunk(id="n").get_media_metadata(MediaType.IMAGE) == []


# Errors


class FamilyError(BaseError, abstract=True):
    pass


class ConcreteValueError(FamilyError, ValueError):
    code = "X-VALUE"
    default_message = "Bad value."


def test_abstract_error_cannot_be_built_but_its_subclasses_can():
    with pytest.raises(TypeError, match="FamilyError is abstract and cannot be raised"):
        FamilyError("x")
    assert isinstance(ConcreteValueError(), (FamilyError, ValueError))
    assert "__vorn_abstract__" in ConcreteValueError.__dict__ and not ConcreteValueError.__vorn_abstract__


@pytest.mark.parametrize(
    ("args", "kwargs", "message", "has_info"),
    [
        ((), {}, "Bad value.", False),
        (("given",), {}, "given", False),
        (("given",), {"debug_info": DebugInfo(class_name="C", error_type="E")}, "given", True),
        (("given", DebugInfo(original_message="o")), {}, "given", True),
    ],
)
def test_error_message_args_and_debug_info(args, kwargs, message, has_info):
    error = ConcreteValueError(*args, **kwargs)
    assert error.message == str(error) == message and error.args == (message,)
    assert (error.debug_info is not None) == has_info
    assert repr(error) == f"ConcreteValueError(code='X-VALUE', message={message!r})"


def test_base_error_defaults_and_error_in_validator_becomes_validation_error():
    assert str(BaseError()) == "An unexpected error occurred." and BaseError.code == "VORN-CORE-ERROR"
    assert DebugInfo(class_name="C", extra_detail=1).extra_detail == 1

    class Model(BaseModel):
        value: int

        @field_validator("value")
        @classmethod
        def refuse(cls, value):
            raise ConcreteValueError("nope")

    with pytest.raises(ValidationError, match="nope"):
        Model(value=1)


@pytest.mark.parametrize(
    ("extras", "message"),
    [
        ("kg", "Package 'lightrag' is required but not installed. Install the 'kg' extra and retry."),
        (None, "Package 'lightrag' is required but not installed. Install it and retry."),
    ],
)
def test_missing_package_error_message(extras, message):
    error = MissingOptionalPackageError("lightrag", extras)
    assert str(error) == message and isinstance(error, ImportError)
    assert (error.package, error.extras, error.code) == ("lightrag", extras, "VORN-CORE-MISSING-PACKAGE")


# check_optional_packages


def test_check_optional_packages_uses_sys_modules_then_find_spec(monkeypatch):
    monkeypatch.setitem(sys.modules, "cohere", None)
    with pytest.raises(MissingOptionalPackageError) as info:
        check_optional_packages("cohere", extras="cohere")
    assert info.value.package == "cohere" and "'cohere' extra" in str(info.value)

    monkeypatch.setitem(sys.modules, "FlagEmbedding", types.ModuleType("FlagEmbedding"))
    assert check_optional_packages("FlagEmbedding", extras="flag_embedding") is None
    assert check_optional_packages("json", "sqlite3") is None


@pytest.mark.parametrize("fake", [MagicMock(), types.SimpleNamespace()], ids=["mock", "namespace"])
def test_check_optional_packages_counts_any_registered_stand_in_as_present(monkeypatch, fake):
    # `import cohere` would hand back this object, module or not, so the package counts as importable.
    monkeypatch.setitem(sys.modules, "cohere", fake)
    assert check_optional_packages("cohere", extras="cohere") is None


@pytest.mark.parametrize("name", ["vorn_no_such_package", "vorn_no_such_package.sub"])
def test_check_optional_packages_reports_uninstalled_packages(name):
    with pytest.raises(MissingOptionalPackageError, match="Install it and retry."):
        check_optional_packages(name)


def test_check_optional_packages_finds_without_importing(tmp_path, monkeypatch):
    package = tmp_path / "vorn_probe_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("raise RuntimeError('must not run')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    check_optional_packages("vorn_probe_pkg", extras="kg")
    assert "vorn_probe_pkg" not in sys.modules


# deprecated


class OldBase:
    @deprecated(deprecated_in="0.6.5", removed_in="0.7.0", details="Use NewBase instead.")
    def __init__(self, value, *, flag=False):
        self.value, self.flag = value, flag


class Old(OldBase):
    @deprecated(deprecated_in="0.6.5", removed_in="0.7.0", details="Use New instead.")
    def __init__(self, value, flag=False):
        super().__init__(value, flag=flag)


def test_deprecated_warns_on_every_call_and_chains_outer_first():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Old(1, flag=True)
        instance = Old(2)
    assert [str(w.message) for w in caught] == [
        "Old.__init__ is deprecated since version 0.6.5 and will be removed in version 0.7.0. Use New instead.",
        "OldBase.__init__ is deprecated since version 0.6.5 and will be removed in version 0.7.0. "
        "Use NewBase instead.",
    ] * 2
    assert all(w.category is DeprecationWarning for w in caught)
    assert instance.value == 2 and instance.flag is False
    assert caught[0].filename == __file__  # attributed to the caller


def test_deprecated_marks_only_the_wrapper_and_returns_the_result():
    def original(a, b=2):
        return a + b

    marked = deprecated("1", "2", "Gone.")(original)
    with pytest.warns(DeprecationWarning, match=r"original is deprecated since version 1"):
        assert marked(1, b=3) == 4
    assert marked.__deprecated__.endswith("version 2. Gone.") and not hasattr(original, "__deprecated__")
    assert marked.__wrapped__ is original


# Logging


def test_logger_manager_returns_standard_loggers_with_a_quiet_warn(caplog):
    logger = LoggerManager().get_logger("vorn.test.logger")
    assert logger is logging.getLogger("vorn.test.logger") and not logger.handlers
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with caplog.at_level(logging.DEBUG, logger="vorn.test.logger"):
            logger.warn("careful")
            logger.error("failed", extra={"attempt": 2})
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("WARNING", "careful"), ("ERROR", "failed")]
    assert caplog.records[1].attempt == 2 and caplog.records[0].name == "vorn.test.logger"


# Retries


class ServerError(RuntimeError):
    pass


class ClientError(RuntimeError):
    pass


class Flaky:
    """Fails with the given errors in turn, then answers "ok"."""

    def __init__(self, *errors):
        self.errors = list(errors)
        self.calls = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.errors:
            raise self.errors.pop(0)
        return "ok"


@pytest.fixture
def sleeps(monkeypatch):
    waited = []

    async def fake_sleep(delay):
        waited.append(delay)

    monkeypatch.setattr(retries, "sleep", fake_sleep)
    return waited


JINA_LIKE = dict(
    max_retries=2,
    base_delay=1.0,
    max_delay=4.0,
    jitter=False,
    retry_on_exceptions=[ServerError],
    non_retryable_exceptions=[ClientError],
)


@pytest.mark.parametrize(
    ("config", "errors", "outcome", "attempts", "expected_sleeps"),
    [
        (RetryConfig(**JINA_LIKE), [ServerError(), ServerError()], "ok", 3, [1.0, 2.0]),
        (RetryConfig(**JINA_LIKE), [ServerError()] * 3, ServerError, 3, [1.0, 2.0]),
        (RetryConfig(**JINA_LIKE), [ClientError()], ClientError, 1, []),
        (RetryConfig(**JINA_LIKE), [KeyError("other")], KeyError, 1, []),
        (RetryConfig(max_retries=5, base_delay=1.0, max_delay=3.0, jitter=False), [ValueError()] * 5, "ok", 6,
         [1.0, 2.0, 3.0, 3.0, 3.0]),
        (RetryConfig(max_retries=0), [ValueError()], ValueError, 1, []),
        (None, [ValueError()] * 4, ValueError, 4, None),  # defaults: 3 retries, jittered waits
    ],
)
async def test_retry_schedule(sleeps, config, errors, outcome, attempts, expected_sleeps):
    func = Flaky(*errors)
    if outcome == "ok":
        assert await retry(func, 1, key="v", retry_config=config) == "ok"
    else:
        with pytest.raises(outcome):
            await retry(func, 1, key="v", retry_config=config)
    assert all(call == ((1,), {"key": "v"}) for call in func.calls)
    assert len(func.calls) == attempts
    if expected_sleeps is None:
        assert len(sleeps) == 3 and all(1.0 <= d <= cap for d, cap in zip(sleeps, [1.0, 2.0, 4.0]))
    else:
        assert sleeps == expected_sleeps


async def test_retry_translates_before_deciding_and_chains_only_context(sleeps):
    original = ValueError("status 503")

    def translate(error):
        return ServerError(str(error)) if isinstance(error, ValueError) else error

    config = RetryConfig(max_retries=1, jitter=False, retry_on_exceptions=(ServerError,),
                         error_translators=[translate])
    assert isinstance(config.error_translators, tuple)
    with pytest.raises(ServerError) as info:
        await retry(Flaky(original, ValueError("again")), retry_config=config)
    assert str(info.value) == "again" and info.value.__cause__ is None
    assert isinstance(info.value.__context__, ValueError) and sleeps == [1.0]

    def translate_to_client(error):
        return ClientError("translated")

    with pytest.raises(ClientError):
        await retry(Flaky(ValueError()), retry_config=RetryConfig(
            non_retryable_exceptions=(ClientError,), error_translators=(translate_to_client,)))
    assert sleeps == [1.0]


async def test_retry_refuses_negative_retries_and_lets_cancellation_through(sleeps):
    with pytest.raises(ValueError):
        await retry(Flaky(), retry_config=RetryConfig(max_retries=-1))
    func = Flaky(asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await retry(func, retry_config=RetryConfig(retry_on_exceptions=(BaseException,)))
    assert len(func.calls) == 1 and sleeps == []
