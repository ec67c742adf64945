import abc

import pytest

import vorn_retrieval_testing as t


def test_class_is_built_like_a_class_statement():
    assert isinstance(t.Base, abc.ABCMeta)
    assert t.Base.__module__ == "vorn_retrieval_testing" and t.Base.__qualname__ == "Base"
    assert t.Base.__doc__ == "A class whose methods are C++."
    assert t.Base.__abstractmethods__ == frozenset({"_abstract"})
    with pytest.raises(TypeError, match="abstract method '_abstract'"):
        t.Base()


class Concrete(t.Base):
    async def _abstract(self):
        return None


class Overriding(Concrete):
    async def _step(self, item):
        base = await super()._step(item)
        return f"python over {base}"


async def test_state_lives_in_the_instance_dict():
    item = Concrete(value=3)
    assert item.__dict__ == {"value": 3}
    item.extra = 1
    assert vars(item) == {"value": 3, "extra": 1}


async def test_protected_steps_are_looked_up_on_self():
    assert await Concrete().run("a") == "run:base a"
    assert await Overriding().run("b") == "run:python over base b"
