import pytest

import vorn_retrieval_testing as t
from isolated import run_python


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


def test_a_lookup_after_a_class_survives_its_order_being_replaced_meanwhile():
    # Mended: the look-up walked the instance's class order without holding it, and Python code run by comparing
    # a key with the name could replace and free it (read as freed memory). It goes on as super's does.
    result = run_python("""
import vorn_retrieval_testing as t

def scenario(look_up):
    fillers = []

    class Key(str):
        def __hash__(self):
            return hash("step")
        def __eq__(self, other):
            if not fillers:
                Sub.__bases__ = (C, B, A)  # a new order: the one being walked is let go of
                fillers.extend(tuple(range(n, n + 5)) for n in range(1000))  # and its memory reused
            return False

    A = type("A", (), {Key("step"): "never equal"})
    class B:
        step = "from B"
    class C:
        step = "from C"
    class Sub(A, B, C):
        pass
    return look_up(Sub(), Sub)

print(scenario(lambda obj, cls: t.lookup_after(obj, cls, "step")))
print(scenario(lambda obj, cls: super(cls, obj).step))
""")
    assert (result.returncode, result.stdout, result.stderr) == (0, "from B\nfrom B\n", "")


def test_a_callee_whose_name_has_no_utf8_form_is_named_in_call_errors_as_python_names_it():
    def callee(first, **kwargs):
        return kwargs

    callee.__qualname__ = "\ud800"  # a function's name may hold a lone surrogate

    def python_error(call):
        with pytest.raises(TypeError) as info:
            call()
        return str(info.value)

    assert python_error(lambda: t.call_with_query(callee, 1, "q", query="again")) == python_error(
        lambda: callee(1, query="q", **{"query": "again"})
    )


def test_a_validator_whose_name_has_no_utf8_form_is_named_when_its_arguments_are_no_mapping():
    from pydantic import BaseModel

    from vorn_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor import (
        BaseRetrievalParameterExtractor,
    )

    class Model(BaseModel):
        a: int = 0

    Model.__qualname__ = "\ud800"

    class Extractor(BaseRetrievalParameterExtractor):
        async def _extract_parameters(self, query, **kwargs):
            return {}

    with pytest.raises(TypeError) as native:
        Extractor(validator=Model)._validate_parameters([1])
    with pytest.raises(TypeError) as python:
        Model(**[1])
    assert str(native.value) == str(python.value)
