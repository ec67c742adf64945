"""Hiding the credentials a reranker sends in the errors it raises: which texts give them away, and that an error
graph shows none of them afterwards while keeping its shape. The rerankers' own fault tables run it end to end."""

import base64
import json
import re
import time

import aiohttp
import multidict
import pytest
import rerank_server as rs
import yarl
from aiohttp import web
from error_graph import assert_nothing_shows, reachable, texts

from vorn_retrieval.reranker import JinaReranker, TEIReranker, jina_reranker
from vorn_retrieval_testing.credentials import authorization_texts, hide


def basic(user, password, encoding="latin-1"):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode(encoding)).decode()


@pytest.mark.parametrize(
    ("authorization", "texts"),
    [
        ("Bearer key-0123", ["Bearer key-0123", "key-0123"]),
        ("bearer  key-0123 ", ["bearer  key-0123 ", "key-0123"]),
        (basic("u", "pw-0123"), [basic("u", "pw-0123"), basic("u", "pw-0123")[6:], "u:pw-0123", "pw-0123"]),
        (basic("", "pw"), [basic("", "pw"), basic("", "pw")[6:], ":pw", "pw"]),
        (basic("u", ""), [basic("u", ""), basic("u", "")[6:], "u:"]),  # no password: nothing more to hide
        # UTF-8 credentials read both ways, so the password is found whichever way a client encoded it.
        (basic("u", "pässwörd", "utf-8"), [basic("u", "pässwörd", "utf-8"), basic("u", "pässwörd", "utf-8")[6:],
                                           "u:pÃ¤sswÃ¶rd", "pÃ¤sswÃ¶rd", "u:pässwörd", "pässwörd"]),
        ("Basic not*base64", ["Basic not*base64", "not*base64"]),
        ("key-only", ["key-only"]),
        ("", []),
        (None, []),
        (b"Bearer key", []),
    ],
)
def test_what_gives_an_authorization_value_away(authorization, texts):
    assert authorization_texts(authorization) == texts


URL = yarl.URL("http://127.0.0.1/rerank")


def request_info(authorization="Bearer key-0123"):
    headers = multidict.CIMultiDictProxy(multidict.CIMultiDict({"Authorization": authorization, "Accept": "*/*"}))
    return aiohttp.RequestInfo(URL, "POST", headers, URL)


def test_a_response_error_keeps_its_shape_and_loses_the_key():
    info = request_info()
    error = aiohttp.ClientResponseError(
        info, (), status=401, message="invalid key key-0123",
        headers=multidict.CIMultiDictProxy(multidict.CIMultiDict({"X-Echo": "Bearer key-0123"})),
    )
    hide(error, authorization_texts("Bearer key-0123"))
    assert_nothing_shows(["key-0123"], error)
    assert error.args[0] is error.request_info and error.request_info is not info
    assert error.request_info.headers["Authorization"] == "<redacted>"
    assert error.request_info.headers["Accept"] == "*/*" and error.request_info.url == URL
    assert isinstance(error.request_info.headers, multidict.CIMultiDictProxy)
    assert isinstance(error.headers, multidict.CIMultiDictProxy) and error.headers["x-echo"] == "<redacted>"
    assert error.message == "invalid key <redacted>" and error.status == 401
    # The caller's own request information is left as it was.
    assert info.headers["Authorization"] == "Bearer key-0123"


def test_every_error_of_the_graph_is_cleaned_in_place_and_cycles_end_the_walk():
    decoding = json.JSONDecodeError("Expecting value", '{"echo": "Bearer key-0123"', 0)
    lookup = AttributeError("no attribute 'get'", name="get", obj=["key-0123"])
    outer = RuntimeError("failed", {"debug": {"sent": ("Bearer key-0123", b"key-0123")}})
    outer.__cause__, decoding.__context__, lookup.__context__ = decoding, lookup, outer  # a cycle
    outer.__notes__ = ["while sending key-0123"]
    outer.kept = lookup
    raw = UnicodeDecodeError("utf-8", b"\xffkey-0123", 0, 1, "invalid start byte")
    lookup.__cause__ = raw
    hide(outer, authorization_texts("Bearer key-0123"))
    assert_nothing_shows(["key-0123"], outer)
    assert outer.__cause__ is decoding and outer.kept is lookup and lookup.__cause__ is raw
    # The whole header value goes, not only its token.
    assert decoding.doc == '{"echo": "<redacted>"' and lookup.obj == ["<redacted>"]
    assert raw.object == b"\xff<redacted>" and outer.args[1] == {"debug": {"sent": ("<redacted>", b"<redacted>")}}


def test_an_error_without_credentials_is_left_as_it_was():
    info = request_info("Bearer other")
    details = {"status": 500}
    error = aiohttp.ClientResponseError(info, (), status=500, message="busy")
    error.details = details
    hide(error, authorization_texts("Bearer key-0123"))
    assert error.details is details and error.message == "busy"
    # Request information is hidden whatever its Authorization holds.
    assert error.request_info.headers["Authorization"] == "<redacted>"


class LyingKey(str):
    """A key whose methods tell of nothing, or of no bytes: it is hidden by the characters it holds."""

    def __len__(self):
        return 0

    def encode(self, *args, **kwargs):
        return "no bytes"


def test_a_key_given_as_a_subclass_of_str_is_hidden_by_its_characters():
    assert authorization_texts(LyingKey("Bearer key-0123")) == ["Bearer key-0123", "key-0123"]
    error = RuntimeError("key-0123", b"key-0123")
    hide(error, [LyingKey("key-0123")])
    assert error.args == ("<redacted>", b"<redacted>")


KEY_TEXTS = authorization_texts("Bearer key-0123")


@pytest.mark.parametrize(
    "shown",
    [
        lambda n: [["key-0123"] for _ in range(n)],  # containers replaced
        lambda n: [ValueError("key-0123") for _ in range(n)],  # exceptions visited
        lambda n: [{"detail": ("kept", None)} for _ in range(n)],  # containers read and kept
    ],
    ids=["lists holding the key", "errors holding the key", "mappings without it"],
)
@pytest.mark.alone("compares the times of two sizes")
def test_hiding_takes_time_in_proportion_to_the_error(shown):
    # Each container replaced was once looked for among all replaced before it, and each error among all visited:
    # a service's answer of 64,000 small lists, each holding the key, held the event loop for 5 s.
    def best(n):
        times = []
        for _ in range(3):
            error = RuntimeError(shown(n))
            start = time.thread_time()
            hide(error, KEY_TEXTS)
            times.append(time.thread_time() - start)
        return min(times)

    hide(RuntimeError(), KEY_TEXTS)  # the classes a walk recognises are looked up once, outside the timing
    # Eight times the size: sixty-four times the time were it quadratic (it was 37 here), about eight when linear.
    small, large = best(4_000), best(32_000)
    assert large < 20 * small, (small, large)


def nested(value, levels, width=1):
    for _ in range(levels):
        value = [value] * width
    return value


def test_a_value_shown_in_many_places_is_read_once_and_replaced_by_one_value():
    shared = ["key-0123"]
    error = RuntimeError([shared, shared], {"again": shared})
    hide(error, KEY_TEXTS)
    listed, mapping = error.args
    assert listed[0] == ["<redacted>"] and listed[0] is listed[1] is mapping["again"]

    # Containers shown again and again, each holding the one below (a list of itself; nine levels of four) were
    # read once per path: 4**9 reads, and a list holding itself 64 times never ended. Each is now read once.
    itself = []
    itself.extend([itself] * 64)
    for value in (itself, nested(["nothing"], 9, width=4), nested(["key-0123"], 7, width=64)):
        assert hide(RuntimeError(value), KEY_TEXTS) < 30

    # An error reached again through its chain and its arguments is cleaned once, and the walk ends.
    first, second = ValueError("key-0123"), KeyError("key-0123")
    first.__context__, second.__cause__, first.args = second, first, (second, [second] * 1000, "key-0123")
    assert hide(first, KEY_TEXTS) < 10
    assert first.args[0] is second and first.args[2] == "<redacted>" and str(second) == "'<redacted>'"


def test_a_value_first_met_deep_is_cleaned_where_it_shows_nearer():
    shared = [["key-0123"]]
    error = RuntimeError(nested(shared, 7), shared)
    hide(error, KEY_TEXTS)
    assert error.args[1] == [["<redacted>"]]


def self_holding():
    shown = ["key-0123"]
    shown.append(shown)
    return RuntimeError(shown)


def deep_then_near():
    # Met first at depth 8, where the walk once stopped reading, and again at the top.
    shared = ["key-0123", ["key-0123"]]
    return RuntimeError(nested(shared, 7), shared)


def error_inside_deep_then_near():
    inner = ValueError("key-0123")
    inner.detail = {"sent": "Bearer key-0123"}
    shared = [[inner], "key-0123"]
    return RuntimeError(nested(shared, 7), shared)


def far_below():
    # Far deeper than any recursion could go, and again at the top through a mapping.
    bottom = ["key-0123", request_info()]
    return RuntimeError(nested(bottom, 100_000), {"bottom": bottom})


def tuple_and_list_holding_each_other():
    held = ["key-0123"]
    pair = (held, "key-0123")
    held.append(pair)
    return RuntimeError(pair)


def mapping_holding_itself_under_the_key():
    mapping = {"key-0123": "key-0123"}
    mapping["again"] = mapping
    return RuntimeError(mapping)


def error_holding_what_holds_it():
    # An error in a list that its own args, notes and cause's attributes hold again, nine levels down.
    inner, cause = KeyError(), LookupError("key-0123")
    box = [inner, "key-0123"]
    inner.args, inner.__cause__ = (box,), cause
    inner.add_note("sent key-0123")
    cause.box = box
    return RuntimeError(nested(box, 9))


def bottom(value):
    while isinstance(value, list) and len(value) == 1:
        value = value[0]
    return value


def shape(make, keeps_its_shape):
    return pytest.param(make, keeps_its_shape, id=make.__name__)


@pytest.mark.parametrize(
    ("make", "keeps_its_shape"),
    [
        shape(self_holding, lambda error: error.args[0][1] is error.args[0]),
        shape(deep_then_near, lambda error: bottom(error.args[0]) is error.args[1] == ["<redacted>", ["<redacted>"]]),
        shape(error_inside_deep_then_near, lambda error: (
            bottom(error.args[0]) is error.args[1] and error.args[1][0][0].args == ("<redacted>",)
            and error.args[1][0][0].detail == {"sent": "<redacted>"})),
        shape(far_below, lambda error: bottom(error.args[0]) is error.args[1]["bottom"]
              and error.args[1]["bottom"][1].headers["Authorization"] == "<redacted>"),
        shape(tuple_and_list_holding_each_other, lambda error: error.args[0][0][1] is error.args[0]),
        shape(mapping_holding_itself_under_the_key, lambda error: (
            error.args[0]["again"] is error.args[0] and error.args[0]["<redacted>"] == "<redacted>")),
        shape(error_holding_what_holds_it, lambda error: (
            bottom(error.args[0])[0].args[0] is bottom(error.args[0])
            and bottom(error.args[0])[0].__cause__.box is bottom(error.args[0]))),
    ],
)
def test_every_occurrence_is_hidden_whatever_the_shape(make, keeps_its_shape):
    error = make()
    hide(error, KEY_TEXTS)
    # texts() renders each container, which a chain this deep cannot be: its levels are looked at below.
    shallow = error if make is not far_below else RuntimeError(bottom(error.args[0]), error.args[1])
    assert_nothing_shows(["key-0123"], shallow)
    assert keeps_its_shape(error)


def test_only_an_exception_is_cleaned():
    for value in (1, ["key-0123"], type("Lookalike", (), {"args": (), "__cause__": None})()):
        with pytest.raises(TypeError, match="must be an exception"):
            hide(value, KEY_TEXTS)


def walk_once(error):
    """A plain-Python walk over the same graph that reads every object once and looks for the key in each text:
    what linear time looks like here."""
    seen, pending, found = set(), [error], 0
    while pending:
        item = pending.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, str):
            found += "key-0123" in item
        elif isinstance(item, BaseException):
            pending += [item.args, *vars(item).values()]
        elif isinstance(item, dict):
            pending += [*item, *item.values()]
        elif isinstance(item, (list, tuple)):
            pending += item
    return found


def self_holding_lists(n):
    lists = [["key-0123"] for _ in range(n)]
    for shown in lists:
        shown.append(shown)
    return RuntimeError(lists)


def chain_shown_again_near_the_top(n):
    levels = [["key-0123"] for _ in range(n)]
    for upper, lower in zip(levels, levels[1:]):
        upper.append(lower)
    return RuntimeError(levels[0], levels)


def errors_deep_in_lists(n):
    return RuntimeError([nested([ValueError("key-0123", {"sent": "key-0123"})], 9) for _ in range(n // 10)])


def shared_twice_at_every_level(n):
    value = ["key-0123"]
    for _ in range(n):
        value = [value, value, "key-0123"]
    return RuntimeError(value)


@pytest.mark.parametrize("shape", [self_holding_lists, chain_shown_again_near_the_top, errors_deep_in_lists,
                                   shared_twice_at_every_level], ids=lambda shape: shape.__name__)
@pytest.mark.alone("compares the times of two sizes")
def test_hiding_grows_as_a_walk_that_reads_each_object_once(shape):
    def best(call, n):
        times = []
        for _ in range(3):
            error = shape(n)
            start = time.thread_time()
            call(error)
            times.append(time.thread_time() - start)
        return min(times)

    hide(RuntimeError(), KEY_TEXTS)  # the classes a walk recognises are looked up once, outside the timing
    n = 4_000
    hiding = [best(lambda error: hide(error, KEY_TEXTS), size) for size in (n, 8 * n)]
    walking = [best(walk_once, size) for size in (n, 8 * n)]
    # Were it quadratic, eight times the size would take sixty-four times as long; the walk takes about eight. Read
    # once per level of depth, it took twelve times as long as the walk; it now takes about half (1.5 times under
    # the sanitizers).
    assert hiding[1] / hiding[0] < 2.5 * walking[1] / walking[0], (hiding, walking)
    assert hiding[1] < 5 * walking[1], (hiding, walking)


@pytest.mark.parametrize(
    ("key", "shown", "hidden"),
    [
        # A short key is not cut out of the words around it, so no gap tells what it is.
        ("k", "The reranker failed. Check the key k and retry.",
         "The reranker failed. Check the key <redacted> and retry."),
        # The header value goes as one mark, and the mark is not read again for the token inside it.
        ("e", "invalid credentials: Bearer e", "invalid credentials: <redacted>"),
        ("ke", "Authorization: Bearer ke\r\nX-Api-Key: ke\r\nKeep-Alive: 5",
         "Authorization: <redacted>\r\nX-Api-Key: <redacted>\r\nKeep-Alive: 5"),
        ("ke", "https://u:ke@h/rerank?api_key=ke&keep=ke1",
         "https://u:<redacted>@h/rerank?api_key=<redacted>&keep=ke1"),
        # An escape ends the word before it.
        ("k", '{"detail": "bad key:\\nk", "next": "/a?q=%20k"}',
         '{"detail": "bad key:\\n<redacted>", "next": "/a?q=%20<redacted>"}'),
        ("ke", b"keep ke; Bearer ke", b"keep <redacted>; <redacted>"),
        # A key this long is no part of an ordinary word: it goes wherever it stands.
        ("key-0123456789", "tokenkey-0123456789x", "token<redacted>x"),
    ],
)
def test_a_key_is_hidden_where_it_stands_and_left_inside_other_words(key, shown, hidden):
    error = RuntimeError(shown)
    hide(error, authorization_texts(f"Bearer {key}"))
    assert error.args[0] == hidden


def redirect_carrying(key):
    """A redirect to a URL that holds the key as a query value."""

    async def answer(request):
        return web.Response(status=307, headers={"Location": f"{request.path}?api_key={key}&page=1"})

    return answer


MARK_IN_A_WORD = re.compile(r"\w<redacted>|<redacted>\w")


@pytest.mark.parametrize(
    ("service", "key"), [("tei", "k"), ("tei", "ke"), ("jina", "e"), ("jina", "er")], ids=lambda value: value
)
async def test_a_short_key_leaves_the_services_words_whole(monkeypatch, chunks, sleeps, service, key):
    async with rs.RerankServer(jina_key=key, tei_authorization=f"Bearer {key}") as server:
        monkeypatch.setattr(jina_reranker, "JINA_RERANK_API_URL", server.jina_url)
        reranker = JinaReranker(api_key=key) if service == "jina" else TEIReranker(server.base_url, api_key=key)
        raised = []
        # An answer that repeats the header, then one reached through a URL that holds the key and not JSON.
        for faults in (
            [rs.echo_credentials(401)],
            [redirect_carrying(key), rs.echo_credentials(200, "text/plain")] * 3,
        ):
            server.fail(*faults)
            with pytest.raises(Exception) as caught:
                await reranker.rerank(chunks, "cats")
            raised.append(caught.value)
            server.faults.clear()
        await reranker.close()
    alone = re.compile(rf"(?<!\w){key}(?!\w)")
    for error in raised:
        for text in texts(error):
            text = text.decode("latin-1") if isinstance(text, (bytes, bytearray)) else text
            assert not alone.search(text) and not MARK_IN_A_WORD.search(text), text
    rejected, not_json = raised
    if service == "tei":
        failed = "Failed to rerank chunks. Check the reranker service configuration and connection, then retry."
        assert str(rejected) == str(not_json) == failed
        assert str(rejected.__cause__).startswith("The reranker service returned an error. Check the service")
    else:
        assert str(rejected) == "Jina API returned status [401]: invalid credentials: <redacted>"
    decoding = next(e for e in reachable(not_json) if isinstance(e, aiohttp.ContentTypeError))
    assert decoding.message.startswith("Attempt to decode JSON with unexpected mimetype: text/plain")
    assert decoding.request_info.headers["Authorization"] == "<redacted>"
    assert decoding.request_info.url.query_string == "api_key=<redacted>&page=1"


def redirect_to(location):
    async def answer(request):
        return web.Response(status=307, headers={"Location": location})

    return answer


async def test_a_redirect_answered_at_a_url_that_holds_the_key_leaves_the_history(chunks):
    # The service sends the client to a URL that holds the key, and redirects on from there: the response there
    # shows the key in its URL only, while its headers and request information are clean.
    async with rs.RerankServer(tei_authorization=f"Bearer {rs.TEI_KEY}") as server:
        reranker = TEIReranker(server.base_url, api_key=rs.TEI_KEY)
        server.fail(redirect_to(f"{rs.TEI_PATH}?api_key={rs.TEI_KEY}"), redirect_to(f"{rs.TEI_PATH}?page=2"),
                    rs.body("not json", "text/plain"))
        with pytest.raises(Exception) as caught:
            await reranker.rerank(chunks, "cats")
        await reranker.close()
    assert_nothing_shows([rs.TEI_KEY], caught.value)
    decoding = next(e for e in reachable(caught.value) if isinstance(e, aiohttp.ContentTypeError))
    assert decoding.history == () and decoding.request_info.url.query_string == "page=2"


@pytest.mark.parametrize("answer", [(), 5, "self", ("a",)], ids=["empty", "no tuple", "itself", "shorter"])
def test_request_information_is_copied_whatever_its_type_answers(answer):
    # Its copy was once made by the type's `_replace` and then filled in place: a crash, or the caller's own
    # request information rewritten.
    class Info(aiohttp.RequestInfo):
        def _replace(self, **changes):
            return self if answer == "self" else answer

    headers = multidict.CIMultiDictProxy(multidict.CIMultiDict({"Authorization": "Bearer key-0123"}))
    info = Info(URL, "POST", headers, URL)
    error = RuntimeError(info)
    hide(error, KEY_TEXTS)
    [copy] = error.args
    assert type(copy) is Info and copy is not info and copy.headers["Authorization"] == "<redacted>"
    assert copy.url == URL and info.headers["Authorization"] == "Bearer key-0123"


def test_an_object_that_only_claims_to_be_request_information_is_left_as_it_is():
    # isinstance believes its __class__; its items were once read as a tuple's, which it is not.
    class Claims:
        __class__ = property(lambda self: aiohttp.RequestInfo)

    claiming = Claims()
    error = RuntimeError(claiming, "key-0123")
    hide(error, KEY_TEXTS)
    assert error.args == (claiming, "<redacted>")
