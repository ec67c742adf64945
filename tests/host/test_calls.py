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
