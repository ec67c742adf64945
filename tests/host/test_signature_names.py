"""The build step that holds every C++ parameter list to its signature text's names."""
import importlib.util
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("check_signatures", ROOT / "scripts" / "check-signatures.py")
check_signatures = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_signatures)


def problems(tmp_path, source, header=""):
    (tmp_path / "module.cpp").write_text(textwrap.dedent(source))
    if header:
        (tmp_path / "shared.hpp").write_text(textwrap.dedent(header))
    return check_signatures.main([str(tmp_path)])


def test_the_library_sources_pass():
    assert check_signatures.main([str(ROOT / "src")]) == 0


def test_a_swapped_pair_is_refused_naming_both_lists(tmp_path, capsys):
    assert problems(tmp_path, '''
        constexpr const char *connect_signature = "(url, password=None, username=None)";
        nb::object connect(nb::handle url, nb::handle username, nb::handle password) { return login(username); }
    ''') == 1
    message = capsys.readouterr().err
    assert "(url, password=None, username=None)" in message
    assert "(url, username, password)" in message


@pytest.mark.parametrize(
    "source, header, accepted",
    [
        pytest.param(  # names as the text has them, `*args`/`**kwargs` by their bare names, one left unnamed
            '''
            constexpr const char *run_signature = "(self, /, query, *args, top_k=None, **kwargs)";
            vr::Task<nb::object> run(nb::handle, nb::handle query, nb::tuple args, nb::handle top_k,
                                     nb::dict kwargs) {
                co_return nb::none();
            }
            ''', "", True, id="matching"),
        pytest.param(  # a name C++ reserves keeps a trailing underscore
            '''
            constexpr const char *make_signature = "(default, type_)";
            nb::object make(nb::handle default_, nb::handle type_) { return nb::none(); }
            ''', "", True, id="reserved-name"),
        pytest.param(
            '''
            constexpr const char *run_signature = "(self, query, **kwargs)";
            nb::object run(nb::handle self, nb::handle query, nb::dict options) { return nb::none(); }
            ''', "", False, id="renamed-kwargs"),
        pytest.param(  # the text stands above a different body than the one handed over with it
            '''
            constexpr const char *first_signature = "(value)";
            nb::object first(nb::handle value) { return nb::none(); }
            nb::object second(nb::handle other) { return nb::none(); }
            void define() { vr::def_function(m, "first", first_signature, second); }
            ''', "", False, id="handed-with-another-function"),
        pytest.param(
            '''
            constexpr const char *orphan_signature = "(value)";
            constexpr const char *message = "text";
            ''', "", False, id="text-above-no-function"),
        pytest.param(  # a body defined elsewhere is checked where it is defined
            '''
            constexpr const char *init_signature = "(self, data_store)";
            constexpr auto init = shared::capability_init<hybrid>;
            ''',
            '''
            template <Capability &R> void capability_init(nb::handle self, nb::handle data_store) {}
            ''', True, id="alias-matching"),
        pytest.param(
            '''
            constexpr const char *init_signature = "(self, data_store)";
            constexpr auto init = shared::capability_init<hybrid>;
            ''',
            '''
            template <Capability &R> void capability_init(nb::handle data_store, nb::handle self) {}
            ''', False, id="alias-swapped"),
    ],
)
def test_forms(tmp_path, capsys, source, header, accepted):
    assert problems(tmp_path, source, header) == (0 if accepted else 1), capsys.readouterr().err
