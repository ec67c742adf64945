"""The privacy-aware helpers: defaults, the checks of the fusion settings, the entity-filter builders."""

import logging
import math
import sys

import pytest

from vorn_datastore.core.filters import any_
from vorn_datastore.data_store.exceptions import NotSupportedException
from vorn_datastore.vector_data_store.in_memory_vector_data_store import InMemoryVectorDataStore
from vorn_retrieval.exceptions import RetrievalValueError
from vorn_retrieval.retriever import pii_aware_utils as utils

COUNT_MESSAGE = "`weights` must have exactly 2 elements for [filtered, semantic] results. Pass exactly 2 weights and retry."
POSITIVE_MESSAGE = "All `weights` must be positive numbers. Replace non-positive weights and retry."
RANK_MESSAGE = "`rank_constant` must be a positive integer. Pass an integer greater than zero and retry."
CANDIDATE_MESSAGE = "`min_candidate` must be a positive integer. Pass an integer greater than zero and retry."


@pytest.fixture
def logger(caplog):
    caplog.set_level(logging.DEBUG, logger="pii-utils-test")
    return logging.getLogger("pii-utils-test")


def test_constants():
    assert utils.METADATA_ENTITIES_FIELD == "metadata.entities"
    assert (utils.WEIGHTS_LEN, utils.DEFAULT_WEIGHTS, utils.DEFAULT_TOP_K) == (2, [0.2, 0.8], 10)


@pytest.mark.parametrize(
    "weights, expected, logged_sum",
    [
        ([0.2, 0.8], [0.2, 0.8], None),
        ([0.3, 0.7], [0.3, 0.7], None),
        ([3, 1], [0.75, 0.25], "4.000000"),
        ([0.5, 0.6], [0.5 / 1.1, 0.6 / 1.1], "1.100000"),
        ([1e-10, 1e-10], [0.5, 0.5], "0.000000"),
    ],
)
def test_weights_come_back_as_a_new_list_rescaled_to_sum_to_one(logger, caplog, weights, expected, logged_sum):
    result = utils.validate_weights(weights, logger=logger)
    assert result == pytest.approx(expected) and result is not weights
    assert math.isclose(sum(result), 1.0, rel_tol=1e-9, abs_tol=1e-9)
    warnings = [record.getMessage() for record in caplog.records]
    if logged_sum is None:
        assert warnings == []
    else:
        assert warnings == [f"Weights sum to {logged_sum} (not 1.0); normalizing to sum to 1.0."]
    caplog.clear()
    assert utils.validate_weights(weights) == result and caplog.records == []


@pytest.mark.parametrize(
    "weights, message",
    [
        ([1.0], COUNT_MESSAGE),
        ([0.2, 0.3, 0.5], COUNT_MESSAGE),
        ([0], COUNT_MESSAGE),
        ([], COUNT_MESSAGE),
        ([0, 1], POSITIVE_MESSAGE),
        ([-0.5, 1.5], POSITIVE_MESSAGE),
        # Not finite: would pass "> 0" or fail no comparison, yet fuse into meaningless scores.
        ([math.nan, 1.0], POSITIVE_MESSAGE),
        ([1.0, math.inf], POSITIVE_MESSAGE),
        ([1.0, -math.inf], POSITIVE_MESSAGE),
    ],
)
def test_bad_weights_are_refused(logger, caplog, weights, message):
    with pytest.raises(RetrievalValueError) as caught:
        utils.validate_weights(weights, logger)
    assert caught.value.message == message and caplog.records == []


@pytest.mark.parametrize(
    "rank_constant, min_candidate, message",
    [
        (60, 1, None),
        (1, 500, None),
        (0, 0, RANK_MESSAGE),
        (60.0, 1, RANK_MESSAGE),
        ("60", 1, RANK_MESSAGE),
        (60, 0, CANDIDATE_MESSAGE),
        (60, 2.0, CANDIDATE_MESSAGE),
        (60, None, CANDIDATE_MESSAGE),
    ],
)
def test_retrieval_params_must_be_positive_integers(rank_constant, min_candidate, message):
    if message is None:
        assert utils.validate_retrieval_params(rank_constant, min_candidate) == (rank_constant, min_candidate)
        return
    with pytest.raises(RetrievalValueError) as caught:
        utils.validate_retrieval_params(rank_constant=rank_constant, min_candidate=min_candidate)
    assert caught.value.message == message


def test_the_entity_filter_holds_any_of_the_entities_on_the_field():
    entities = ["Ann", "Bob"]
    clause = utils.create_entity_filter(entities)
    assert clause == any_("metadata.entities", entities) and clause.value is entities
    assert utils.create_entity_filter([], metadata_entities_field="metadata.people") == any_("metadata.people", [])


def named_store(name):
    return type(name, (), {})()


def test_the_older_in_memory_store_takes_no_filter(monkeypatch):
    with pytest.raises(NotSupportedException) as caught:
        utils.create_entity_filter_legacy(["Ann"], named_store("InMemoryVectorDataStore"))
    assert caught.value.args == ("Query Filter", InMemoryVectorDataStore)

    store = named_store("InMemoryVectorDataStore")
    monkeypatch.setitem(sys.modules, "vorn_datastore.vector_data_store.in_memory_vector_data_store", None)
    with pytest.raises(NotSupportedException) as caught:
        utils.create_entity_filter_legacy(["Ann"], store)
    assert caught.value.args == ("Query Filter", type(store))
    assert isinstance(caught.value.__cause__, ImportError)


def test_a_store_class_the_mapping_knows_translates_the_entity_filter(monkeypatch, logger, caplog):
    from vorn_retrieval.retriever.vector_retriever import compatibility

    known = compatibility.build_datastore_class_mapping()
    assert known == {"InMemoryVectorDataStore": InMemoryVectorDataStore}
    assert compatibility.build_datastore_class_mapping() is not known

    class OlderStore:
        @classmethod
        def translate_query_filter(cls, filter):
            return ("native", filter)

    # The mapping is read at each call, from the module as it is then.
    monkeypatch.setattr(compatibility, "build_datastore_class_mapping", lambda: {"OlderStore": OlderStore})
    entities = ["Ann"]
    translated = utils.create_entity_filter_legacy(entities, OlderStore(), "metadata.people", logger)
    assert translated == ("native", any_("metadata.people", entities)) and translated[1].value is entities
    assert caplog.records == []


def test_an_unknown_store_gets_the_mapping_filter(logger, caplog):
    entities = ["Ann", "Bob"]
    fallback = utils.create_entity_filter_legacy(entities, named_store("Mine"), "metadata.people", logger)
    assert fallback == {"metadata.people": {"$any": entities}} and fallback["metadata.people"]["$any"] is entities
    assert [r.getMessage() for r in caplog.records] == [
        "Unknown datastore type 'Mine'; falling back to dict-based filter."
    ]
    caplog.clear()
    assert utils.create_entity_filter_legacy(entities, named_store("Mine")) == {"metadata.entities": {"$any": entities}}
    assert caplog.records == []
