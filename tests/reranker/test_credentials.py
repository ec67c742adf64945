"""Hiding the credentials a reranker sends in the errors it raises: which texts give them away, and that an error
graph shows none of them afterwards while keeping its shape. The rerankers' own fault tables run it end to end."""

import base64
import json

import aiohttp
import multidict
import pytest
import yarl
from error_graph import assert_nothing_shows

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
