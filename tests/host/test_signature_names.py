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
        pytest.param(  # a text that is another text above it is that text
            '''
            constexpr const char *run_signature = "(self, query)";
            nb::object run(nb::handle self, nb::handle query) { return nb::none(); }
            constexpr const char *run_single_signature = run_signature;
            nb::object run_single(nb::handle self, nb::handle) { return nb::none(); }
            void define() {
                builder.method("run", run_signature, run).method("_run", run_single_signature, run_single);
            }
            ''', "", True, id="copied-text"),
        pytest.param(
            '''
            constexpr const char *run_signature = "(self, query)";
            nb::object run(nb::handle self, nb::handle query) { return nb::none(); }
            constexpr const char *run_single_signature = run_signature;
            nb::object run_single(nb::handle query, nb::handle self) { return nb::none(); }
            ''', "", False, id="copied-text-swapped"),
        # Every other way to write or hand over a text is refused: the check could not read it.
        *(
            pytest.param(f'''
                {text}
                nb::object connect(nb::handle url, nb::handle username, nb::handle password) {{ return nb::none(); }}
                void define() {{ vr::def_function(m, "connect", {handed}, connect); }}
                ''', "", False, id=name)
            for name, text, handed in [
                ("array", 'constexpr char connect_signature[] = "(url, password, username)";', "connect_signature"),
                ("auto", 'static constexpr auto connect_signature = "(url, password, username)";', "connect_signature"),
                ("raw-string", 'constexpr const char *connect_signature = R"((url, password, username))";',
                 "connect_signature"),
                ("macro", 'constexpr const char *connect_signature = CONNECT_TEXT;', "connect_signature"),
                ("literal-handed", "", '"(url, password, username)"'),
                ("member-handed", 'constexpr Texts texts{"(url, password, username)"};', "texts.connect"),
                ("constant-from-nowhere", "", "other::connect_signature"),
            ]
        ),
        *(
            pytest.param(f'''
                constexpr const char *connect_signature = "(url, password, username)";
                nb::object connect(nb::handle url, nb::handle password, nb::handle username) {{ return nb::none(); }}
                {other}
                void define() {{ vr::def_function(m, "connect", connect_signature, {handed}); }}
                ''', "", False, id=name)
            for name, other, handed in [
                ("address", "nb::object login(nb::handle url, nb::handle username, nb::handle password);", "&login"),
                ("lambda", "", "[](nb::handle url, nb::handle username, nb::handle password) { return url; }"),
                ("cast", "", "static_cast<vr::Body>(login)"),
                ("another-namespace",
                 "namespace old { nb::object connect(nb::handle url, nb::handle username, nb::handle password) {} }",
                 "old::connect"),
            ]
        ),
        *(
            pytest.param(f'''
                nb::object login(nb::handle url, nb::handle username, nb::handle password) {{ return url; }}
                {source}
                ''', "", False, id=name)
            for name, source in [
                ("maker-macro", '#define MAKE vr::make_function\nvoid define() { MAKE("f", "f", m, TEXT, login); }'),
                ("maker-address", 'void define() { auto make = &vr::make_function; make("f", "f", m, TEXT, login); }'),
                ("method-address", "void define() { auto add = &vr::ClassBuilder::method; }"),
            ]
        ),
        pytest.param(  # something between the text and the body
            '''
            constexpr const char *connect_signature = "(url, password, username)";
            nb::object connect(nb::handle url, nb::handle password, nb::handle username);
            nb::object connect(nb::handle url, nb::handle username, nb::handle password) { return nb::none(); }
            ''', "", False, id="declaration-then-definition"),
        pytest.param(
            '''
            constexpr const char *connect_signature = "(url, password, username)";
            auto connect(nb::handle url, nb::handle username, nb::handle password) -> nb::object { return url; }
            ''', "", False, id="trailing-return-type"),
        pytest.param(  # a comparison in a C++ default would make the list unreadable; the bridge passes them all
            '''
            constexpr const char *connect_signature = "(url, password, username)";
            nb::object connect(nb::handle url, int fast = 1 > 0, nb::handle username) { return url; }
            ''', "", False, id="cpp-default"),
        pytest.param(
            '''
            #define CONNECT(name) nb::object name(nb::handle url, nb::handle username, nb::handle password)
            constexpr const char *connect_signature = "(url, password, username)";
            CONNECT(connect) { return url; }
            ''', "", False, id="macro-definition"),
        pytest.param(  # the same name defined in two places: both must match
            '''
            constexpr const char *init_signature = "(self, data_store)";
            constexpr auto init = shared::capability_init<hybrid>;
            ''',
            '''
            template <Capability &R> void capability_init(nb::handle self, nb::handle data_store) {}
            namespace legacy { void capability_init(nb::handle data_store, nb::handle self) {} }
            ''', False, id="alias-ambiguous"),
    ],
)
def test_forms(tmp_path, capsys, source, header, accepted):
    assert problems(tmp_path, source, header) == (0 if accepted else 1), capsys.readouterr().err
