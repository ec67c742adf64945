import pytest

import vorn_retrieval_testing as t


def test_keyword_given_twice_fails_before_the_callee_runs():
    calls = []

    def callee(first, **kwargs):
        calls.append(kwargs)
        return kwargs

    assert t.call_with_query(callee, 1, "q", filters=None) == {"query": "q", "filters": None}
    with pytest.raises(TypeError) as info:
        t.call_with_query(callee, 1, "q", query="again")
    assert str(info.value).endswith("callee() got multiple values for keyword argument 'query'")
    assert len(calls) == 1


def test_missing_and_none_stay_different():
    received = t.call_with_query(lambda first, **kwargs: kwargs, 1, None)
    assert received == {"query": None}
