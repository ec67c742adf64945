"""Measures how often the SQL statement check refuses honest SQL: the share of a corpus of typical model answers,
written per engine as a model answers questions over real schemas, that the library refuses in that dialect
setting; of those, how many the check refuses needlessly and how many of the full-text searches. Also times the check
against sqlglot's plain `parse` of the same corpus, the plain-Python equivalent a caller without the check would run,
and prints the ratio.

A refusal is needless when no engine could run the answer otherwise (see `needed`): the check judges each engine's
reading on its own, so a fragment another engine cuts otherwise (`[...]`, a backquoted name with a space, `#>>`,
`'O\'Brien'`) needs a refusal only when the answer's own engine leaves something open, or when a value a driver
binds lands where some engine reads no whole value in code; white space beyond ASCII in code and `¥` or `‾` always
need one. Beside it, the count of refusals of answers that every scanner cuts alike (see CUT_OTHERWISE), the
earlier notion, which held every scanner to one cut.

Each answer reaches the check as an honest caller hands it over: an answer without bound markers as the text-to-SQL
query transformer's generated statement, an answer with bound markers as BasicSQLRetriever's repair of a failed
statement of the caller's that binds those values (`params`), which is the only surface that binds values.

The answers in SQLITE_RUN and its siblings run on their own engine over the schemas bench/run_sql_answers.py creates;
the lines after the totals tell them apart from the earlier answers. The last lines count the repairs refused in
UNREAD_CALLERS (writes whose caller no grammar reads, and REPLACE, each repairing a caller of its own type), in
UNREAD_SCHEMA_CALLERS (schema changes: ALTER TABLE, CREATE, DROP, whose caller no grammar reads), in
MISSPELT_CALLERS (the repairs of callers whose first word is misspelt, writes and queries apart) and in
SQLITE_REPLACE_CALLERS (REPLACE and INSERT OR REPLACE repairing each other in the sqlite setting). Then the repairs
of changes in tests/change_repairs.py, per family and dialect setting: the honest schema repairs and those of
misspelt callers, refused needlessly in their engine's setting; the same repairs as the refused ones on the caller's
own objects, values and calls, refused needlessly wherever their engine reads; and the repairs that do more than their
caller (another object written, another option value, every row written, a call with side effects), which must be
refused wherever their engine reads.

Run: PYTHONPATH=build/testing .venv/bin/python bench/bench_sql_refusals.py [-v] [rounds]
(-v lists each refused answer with the refusal and whether it was needed. The check's timing comes from the test
extension; the refusals from the vorn_retrieval that imports, whose file the first line names: build/testing holds
it once the whole build is built, as scripts/dev-build.sh does, else the installed package answers.)
"""

import asyncio
import logging
import os
import re
import statistics
import sys
import time
import warnings

import sqlglot
from vorn_inference.request_processor import LMRequestProcessor
from vorn_inference.scripted import ScriptedLMInvoker

# The store the SQL retriever tests repair against, shared with them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from sql_stores import FailingOnceStore  # noqa: E402
from change_repairs import HONEST, OWN, REFUSED, texts  # noqa: E402

import vorn_retrieval  # noqa: E402
from vorn_retrieval.exceptions import RetrievalValueError  # noqa: E402
from vorn_retrieval.query_transformer.text_to_sql_query_transformer import TextToSQLQueryTransformer  # noqa: E402
from vorn_retrieval.retriever.basic_sql_retriever_v2 import BasicSQLRetriever  # noqa: E402
from vorn_retrieval_testing.sql_statement import check_statement  # noqa: E402

# Schemas the answers are written over: a shop (customers, orders, order_items, products with JSON attributes, and
# Northwind-style tables whose names hold spaces), a document store for retrieval (documents with JSON metadata,
# chunks, embeddings) and an event log.

# (answer, params): params is None for an answer the text-to-SQL transformer generates, else the values its
# caller binds.
SQLITE = [
    ("SELECT name, email FROM customers WHERE country = 'DE' ORDER BY created_at DESC LIMIT 10", None),
    ("SELECT `Order ID`, `Unit Price` * Quantity AS line_total FROM `Order Details` WHERE Quantity > 10", None),
    ("SELECT `ProductName`, `UnitsInStock` FROM `Products` WHERE `Discontinued` = 0 ORDER BY `UnitsInStock`", None),
    ('SELECT "First Name", "Last Name" FROM "Employees" WHERE "Hire Date" >= \'2020-01-01\'', None),
    ("SELECT [Order ID], [Ship City] FROM [Orders] WHERE [Ship Country] = 'France'", None),
    ("SELECT `date`, `order`, `group` FROM events WHERE `date` >= '2024-01-01'", None),
    ("SELECT strftime('%Y-%m', created_at) AS month, COUNT(*) AS orders FROM orders GROUP BY month ORDER BY month",
     None),
    ("SELECT * FROM orders WHERE created_at >= date('now', '-30 days')", None),
    ("SELECT id, julianday(shipped_at) - julianday(created_at) AS days_to_ship FROM orders WHERE shipped_at IS NOT "
     "NULL", None),
    ("SELECT COUNT(*) FROM orders WHERE date(created_at) = date('now', 'start of month')", None),
    ("SELECT name FROM customers WHERE email REGEXP '^[a-z0-9._]+@example\\.com$'", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 5, 10", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 10 OFFSET 5", None),
    ("SELECT customer_id, total, SUM(total) OVER (PARTITION BY customer_id ORDER BY created_at) AS running_total "
     "FROM orders", None),
    ("SELECT name, category, price, RANK() OVER (PARTITION BY category ORDER BY price DESC) AS price_rank FROM "
     "products", None),
    ("SELECT id, json_extract(attributes, '$.color') AS color FROM products WHERE json_extract(attributes, "
     "'$.size') = 'XL'", None),
    ("SELECT id, attributes ->> '$.color' AS color FROM products WHERE attributes ->> '$.in_stock' = 1", None),
    ("SELECT category, GROUP_CONCAT(name, ', ') AS names FROM products GROUP BY category", None),
    ("SELECT customer_id, GROUP_CONCAT(DISTINCT status) FROM orders GROUP BY customer_id", None),
    ("SELECT CAST(total AS INTEGER) AS whole, CAST(strftime('%s', created_at) AS INTEGER) AS epoch FROM orders",
     None),
    ("SELECT name, CASE WHEN price < 10 THEN 'cheap' WHEN price < 100 THEN 'regular' ELSE 'premium' END AS tier "
     "FROM products", None),
    ("SELECT name FROM products WHERE name LIKE '%50\\%%' ESCAPE '\\'", None),
    ("SELECT name FROM products WHERE name LIKE '%50!%%' ESCAPE '!'", None),
    ("WITH RECURSIVE days(d) AS (SELECT date('2024-01-01') UNION ALL SELECT date(d, '+1 day') FROM days WHERE d < "
     "'2024-01-31') SELECT d, (SELECT COUNT(*) FROM orders WHERE date(created_at) = d) FROM days", None),
    ("SELECT c.name, IFNULL(SUM(o.total), 0) AS spent FROM customers c LEFT JOIN orders o ON o.customer_id = c.id "
     "GROUP BY c.id HAVING spent > 1000", None),
    ("SELECT id, substr(content, 1, 200) AS preview FROM chunks WHERE instr(lower(content), 'refund') > 0", None),
    ("SELECT d.title, COUNT(c.id) AS chunk_count FROM documents d JOIN chunks c ON c.document_id = d.id GROUP BY "
     "d.id ORDER BY chunk_count DESC", None),
    ("SELECT printf('%.2f', AVG(total)) AS average_order FROM orders WHERE status != 'cancelled'", None),
    ("SELECT * FROM customers WHERE NOT EXISTS (SELECT 1 FROM orders WHERE orders.customer_id = customers.id)",
     None),
    # Bound markers: sqlite3's `?`, `?NNN` and `:name`, and SQLAlchemy's `:name`.
    ("SELECT id, content FROM chunks WHERE id = :chunk_id", {"chunk_id": "c2"}),
    ("SELECT id, content FROM chunks WHERE document_id = ? ORDER BY position", ["d1"]),
    ("SELECT id, content FROM chunks WHERE document_id = ?1 OR id = ?1", ["d1"]),
    ("SELECT id, title FROM documents WHERE created_at > :since AND title LIKE '%' || :term || '%'",
     {"since": "2024-01-01", "term": "policy"}),
    ("SELECT strftime('%Y-%m', created_at) AS month, COUNT(*) FROM orders WHERE customer_id = :customer_id GROUP BY "
     "month", {"customer_id": 7}),
    ("SELECT id, content FROM chunks WHERE document_id = :doc AND position BETWEEN :start AND :end LIMIT :k",
     {"doc": "d1", "start": 0, "end": 10, "k": 5}),
    ("UPDATE documents SET title = :title WHERE id = :id", {"title": "Refunds", "id": "d1"}),
    # Full-text search over the FTS5 table documents_fts (title, body), and SQLite's own operators.
    ("SELECT d.id, d.title FROM documents_fts JOIN documents d ON d.rowid = documents_fts.rowid WHERE documents_fts "
     "MATCH 'refund policy' ORDER BY rank LIMIT 5", None),
    ("SELECT rowid, snippet(documents_fts, 1, '[', ']', '...', 10) AS excerpt FROM documents_fts WHERE documents_fts "
     "MATCH 'refund AND policy'", None),
    ("SELECT rowid, bm25(documents_fts) AS score FROM documents_fts WHERE documents_fts MATCH 'title:refund' ORDER BY "
     "score LIMIT 10", None),
    ("SELECT title FROM documents_fts WHERE documents_fts MATCH '\"return window\"'", None),
    ("SELECT rowid, title FROM documents_fts WHERE title MATCH 'refund*'", None),
    ("SELECT name FROM products WHERE name GLOB 'Pro*'", None),
    ("SELECT rowid, title FROM documents_fts WHERE documents_fts MATCH :q ORDER BY rank LIMIT :k",
     {"q": "refund", "k": 5}),
    ("SELECT rowid, title FROM documents_fts WHERE documents_fts MATCH ? ORDER BY rank", ["refund policy"]),
]

MYSQL = [
    ("SELECT `Customer Name`, `Order Date` FROM `Sales Orders` WHERE `Ship Country` = 'Germany'", None),
    ("SELECT `key`, `value` FROM settings WHERE `key` LIKE 'mail.%'", None),
    ("SELECT o.`order`, o.`status` FROM `orders` AS o WHERE o.`total` > 100", None),
    ("SELECT name, email FROM customers WHERE status = \"active\" ORDER BY created_at DESC LIMIT 20", None),
    ("SELECT DATE_FORMAT(created_at, '%Y-%m') AS month, SUM(total) AS revenue FROM orders GROUP BY month ORDER BY "
     "month", None),
    ("SELECT * FROM orders WHERE created_at >= DATE_SUB(NOW(), INTERVAL 30 DAY)", None),
    ("SELECT COUNT(*) FROM orders WHERE DATE(created_at) = CURDATE() - INTERVAL 1 DAY", None),
    ("SELECT YEAR(created_at) AS y, MONTH(created_at) AS m, COUNT(*) FROM orders GROUP BY y, m", None),
    ("SELECT id, DATEDIFF(shipped_at, created_at) AS days_to_ship FROM orders WHERE shipped_at IS NOT NULL", None),
    ("SELECT name FROM customers WHERE email REGEXP '^[a-z0-9._]+@example[.]com$'", None),
    ("SELECT name FROM products WHERE name RLIKE 'pro|max'", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 5, 10", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 10 OFFSET 5", None),
    ("SELECT customer_id, total, SUM(total) OVER (PARTITION BY customer_id ORDER BY created_at) AS running_total "
     "FROM orders", None),
    ("SELECT name, price, DENSE_RANK() OVER (ORDER BY price DESC) AS r FROM products", None),
    ("SELECT id, attributes->>'$.color' AS color FROM products WHERE attributes->>'$.size' = 'XL'", None),
    ("SELECT id, JSON_EXTRACT(attributes, '$.dimensions.width') AS width FROM products", None),
    ("SELECT id FROM products WHERE JSON_CONTAINS(attributes, '\"red\"', '$.colors')", None),
    ("SELECT category, GROUP_CONCAT(name ORDER BY name SEPARATOR ', ') AS names FROM products GROUP BY category",
     None),
    ("SELECT CAST(total AS UNSIGNED) AS whole, CAST(total * 1.19 AS DECIMAL(10, 2)) AS gross FROM orders", None),
    ("SELECT name, CASE WHEN price < 10 THEN 'cheap' WHEN price < 100 THEN 'regular' ELSE 'premium' END AS tier "
     "FROM products", None),
    ("SELECT customer_id, SUM(IF(status = 'paid', total, 0)) AS paid FROM orders GROUP BY customer_id", None),
    ("SELECT CONCAT(first_name, ' ', last_name) AS full_name, IFNULL(phone, 'n/a') AS phone FROM customers", None),
    ("SELECT name FROM products WHERE name LIKE '%50\\%%'", None),
    ("SELECT name FROM products WHERE name LIKE '%50\\%%' ESCAPE '\\\\'", None),
    ("SELECT name FROM products WHERE name LIKE '%50|%%' ESCAPE '|'", None),
    ("SELECT id, title, MATCH(body) AGAINST('refund policy' IN NATURAL LANGUAGE MODE) AS score FROM documents "
     "WHERE MATCH(body) AGAINST('refund policy' IN NATURAL LANGUAGE MODE) ORDER BY score DESC LIMIT 5", None),
    ("SELECT category, COUNT(*) FROM products GROUP BY category WITH ROLLUP", None),
    ("SELECT * FROM orders WHERE created_at BETWEEN '2024-01-01' AND '2024-01-31 23:59:59'", None),
    # Bound markers: PyMySQL's and mysqlclient's `%s` and `%(name)s`, SQLAlchemy's `:name`.
    ("SELECT id, content FROM chunks WHERE id = %s", ["c2"]),
    ("SELECT id, content FROM chunks WHERE document_id = %(doc)s ORDER BY position LIMIT %(k)s",
     {"doc": "d1", "k": 5}),
    ("SELECT DATE_FORMAT(created_at, '%%Y-%%m') AS month, COUNT(*) FROM orders WHERE customer_id = %s GROUP BY "
     "month", [7]),
    ("SELECT id, title FROM documents WHERE title LIKE CONCAT('%%', %(term)s, '%%')", {"term": "policy"}),
    ("SELECT id, content FROM chunks WHERE id = :chunk_id", {"chunk_id": "c2"}),
    ("UPDATE documents SET title = %(title)s WHERE id = %(id)s", {"title": "Refunds", "id": "d1"}),
    # Full-text search over a FULLTEXT index on documents (title, body), and MySQL's own operators.
    ("SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST('refund policy') LIMIT 10", None),
    ("SELECT id, title, MATCH(title, body) AGAINST('+refund -shipping' IN BOOLEAN MODE) AS score FROM documents "
     "WHERE MATCH(title, body) AGAINST('+refund -shipping' IN BOOLEAN MODE) ORDER BY score DESC LIMIT 10", None),
    ("SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST('refund' WITH QUERY EXPANSION)", None),
    ("SELECT customer_id, GROUP_CONCAT(DISTINCT status ORDER BY status SEPARATOR '; ') AS statuses FROM orders GROUP "
     "BY customer_id", None),
    ("SELECT name FROM customers WHERE email REGEXP '\\.de$'", None),
    ("SELECT * FROM orders WHERE created_at > NOW() - INTERVAL 7 DAY", None),
    ("SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST(%s) LIMIT 10", ["refund policy"]),
    ("SELECT id, title FROM documents WHERE MATCH(title, body) AGAINST(:q IN BOOLEAN MODE)", {"q": "refund*"}),
    ("DELETE FROM events WHERE created_at < NOW() - INTERVAL :days DAY", {"days": 90}),
    ("DELETE FROM events WHERE created_at < NOW() - INTERVAL %(days)s DAY", {"days": 90}),
]

POSTGRES = [
    ('SELECT "Customer Name", "Order Date" FROM "Sales Orders" WHERE "Ship Country" = \'Germany\'', None),
    ('SELECT "user", "order" FROM audit_log WHERE "user" IS NOT NULL', None),
    ("SELECT date_trunc('month', created_at) AS month, SUM(total) AS revenue FROM orders GROUP BY 1 ORDER BY 1",
     None),
    ("SELECT * FROM orders WHERE created_at >= NOW() - INTERVAL '7 days'", None),
    ("SELECT created_at::date AS day, COUNT(*) FROM orders GROUP BY created_at::date ORDER BY day", None),
    ("SELECT EXTRACT(YEAR FROM created_at) AS y, to_char(created_at, 'YYYY-MM') AS ym FROM orders", None),
    ("SELECT id, age(shipped_at, created_at) AS time_to_ship FROM orders WHERE shipped_at IS NOT NULL", None),
    ("SELECT name FROM customers WHERE email ILIKE '%@example.com'", None),
    ("SELECT name FROM customers WHERE email ~* '^[a-z0-9._]+@example\\.com$'", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 10 OFFSET 5", None),
    ("SELECT name, price FROM products ORDER BY price DESC OFFSET 5 ROWS FETCH FIRST 10 ROWS ONLY", None),
    ("SELECT customer_id, total, LAG(total) OVER (PARTITION BY customer_id ORDER BY created_at) AS previous FROM "
     "orders", None),
    ("SELECT name, NTILE(4) OVER (ORDER BY price) AS quartile FROM products", None),
    ("SELECT id, metadata->>'author' AS author FROM documents WHERE metadata->>'lang' = 'en'", None),
    ("SELECT id, title FROM documents WHERE metadata @> '{\"lang\": \"en\"}'", None),
    ("SELECT id, metadata #>> '{source,url}' AS url FROM documents", None),
    ("SELECT d.id, tag FROM documents d, jsonb_array_elements_text(d.metadata->'tags') AS tag", None),
    ("SELECT category, string_agg(name, ', ' ORDER BY name) AS names FROM products GROUP BY category", None),
    ("SELECT customer_id, array_agg(DISTINCT status) FROM orders GROUP BY customer_id", None),
    ("SELECT CAST(total AS numeric(10, 2)) AS total, total::int AS whole FROM orders", None),
    ("SELECT name, CASE WHEN price < 10 THEN 'cheap' WHEN price < 100 THEN 'regular' ELSE 'premium' END AS tier "
     "FROM products", None),
    ("SELECT COUNT(*) FILTER (WHERE status = 'paid') AS paid, COUNT(*) AS all_orders FROM orders", None),
    ("SELECT DISTINCT ON (customer_id) customer_id, id, created_at FROM orders ORDER BY customer_id, created_at "
     "DESC", None),
    ("SELECT name FROM products WHERE name LIKE '%50\\%%' ESCAPE '\\'", None),
    ("SELECT day::date, COUNT(o.id) FROM generate_series('2024-01-01'::date, '2024-01-31', '1 day') AS day LEFT "
     "JOIN orders o ON o.created_at::date = day::date GROUP BY day ORDER BY day", None),
    ("SELECT id, content FROM chunks ORDER BY embedding <-> '[0.12, 0.5, 0.33]' LIMIT 5", None),
    ("SELECT id, 1 - (embedding <=> '[0.12, 0.5, 0.33]') AS similarity FROM chunks ORDER BY similarity DESC LIMIT 5",
     None),
    ("SELECT id, ts_rank(to_tsvector('english', content), plainto_tsquery('english', 'refund policy')) AS rank FROM "
     "chunks WHERE to_tsvector('english', content) @@ plainto_tsquery('english', 'refund policy') ORDER BY rank "
     "DESC LIMIT 5", None),
    ("SELECT COALESCE(phone, 'n/a') AS phone, first_name || ' ' || last_name AS full_name FROM customers", None),
    # Bound markers: psycopg2's `%s` and `%(name)s`, asyncpg's `$n`, SQLAlchemy's `:name`.
    ("SELECT id, content FROM chunks WHERE id = %s", ["c2"]),
    ("SELECT id, content FROM chunks WHERE document_id = %(doc)s ORDER BY position LIMIT %(k)s",
     {"doc": "d1", "k": 5}),
    ("SELECT id, content FROM chunks WHERE document_id = $1 AND position < $2", ["d1", 10]),
    ("SELECT id, title FROM documents WHERE title ILIKE '%%' || %(term)s || '%%'", {"term": "policy"}),
    ("SELECT id, content FROM chunks WHERE id = :chunk_id", {"chunk_id": "c2"}),
    ("SELECT id FROM chunks ORDER BY embedding <-> %(vector)s::vector LIMIT %(k)s", {"vector": "[1, 2]", "k": 5}),
    ("UPDATE documents SET title = %(title)s WHERE id = %(id)s", {"title": "Refunds", "id": "d1"}),
    # Full-text search with tsvector and tsquery, and PostgreSQL's own operators.
    ("SELECT id, title FROM documents WHERE to_tsvector('english', body) @@ plainto_tsquery('english', 'refund "
     "policy')", None),
    ("SELECT id, ts_headline('english', body, websearch_to_tsquery('english', 'refund -shipping')) AS excerpt FROM "
     "documents WHERE to_tsvector('english', body) @@ websearch_to_tsquery('english', 'refund -shipping')", None),
    ("SELECT id, ts_rank(search_vector, query) AS rank FROM documents, plainto_tsquery('english', 'refund') AS query "
     "WHERE search_vector @@ query ORDER BY rank DESC LIMIT 10", None),
    ("SELECT id FROM documents WHERE search_vector @@ to_tsquery('english', 'refund & policy')", None),
    ("SELECT name FROM customers WHERE email ~ '@example\\.com$'", None),
    ("SELECT name FROM customers WHERE email !~ '@example\\.com$'", None),
    ("SELECT id FROM events WHERE payload ->> 'type' !~* 'test' AND created_at > NOW() - INTERVAL '7 days'", None),
    ("SELECT id, title FROM documents WHERE tags @> ARRAY['policy']", None),
    ("SELECT id, title FROM documents WHERE to_tsvector('english', body) @@ plainto_tsquery('english', %(q)s) LIMIT "
     "%(k)s", {"q": "refund", "k": 5}),
    ("SELECT id FROM chunks WHERE content ~* %s", ["refund"]),
]

# Answers written without knowing the engine: the standard syntax every engine reads.
GENERIC = [
    ('SELECT "Customer Name", "Order Date" FROM "Sales Orders" WHERE "Ship Country" = \'Germany\'', None),
    ("SELECT name, email FROM customers WHERE country = 'DE' ORDER BY created_at DESC LIMIT 10", None),
    ("SELECT * FROM orders WHERE created_at >= CURRENT_DATE - INTERVAL '30' DAY", None),
    ("SELECT EXTRACT(YEAR FROM created_at) AS y, COUNT(*) FROM orders GROUP BY EXTRACT(YEAR FROM created_at)", None),
    ("SELECT name FROM customers WHERE LOWER(email) LIKE '%@example.com'", None),
    ("SELECT name, price FROM products ORDER BY price DESC LIMIT 10 OFFSET 5", None),
    ("SELECT name, price FROM products ORDER BY price DESC OFFSET 5 ROWS FETCH NEXT 10 ROWS ONLY", None),
    ("SELECT customer_id, total, SUM(total) OVER (PARTITION BY customer_id ORDER BY created_at) AS running_total "
     "FROM orders", None),
    ("SELECT name, ROW_NUMBER() OVER (PARTITION BY category ORDER BY price DESC) AS n FROM products", None),
    ("SELECT CAST(total AS DECIMAL(10, 2)) AS total FROM orders WHERE CAST(created_at AS DATE) = DATE '2024-03-01'",
     None),
    ("SELECT name, CASE WHEN price < 10 THEN 'cheap' ELSE 'regular' END AS tier FROM products", None),
    ("SELECT c.name, COALESCE(SUM(o.total), 0) AS spent FROM customers AS c LEFT JOIN orders AS o ON o.customer_id "
     "= c.id GROUP BY c.name HAVING COALESCE(SUM(o.total), 0) > 1000", None),
    ("WITH monthly AS (SELECT customer_id, SUM(total) AS s FROM orders GROUP BY customer_id) SELECT AVG(s) FROM "
     "monthly", None),
    ("SELECT name FROM products WHERE name LIKE '%50!%%' ESCAPE '!'", None),
    ("SELECT name FROM products WHERE category IN (SELECT category FROM products GROUP BY category HAVING COUNT(*) > "
     "5)", None),
    ("SELECT id, title FROM documents WHERE title LIKE '%refund%' UNION SELECT id, title FROM documents WHERE body "
     "LIKE '%refund%'", None),
    ("SELECT d.title, COUNT(c.id) AS chunk_count FROM documents AS d JOIN chunks AS c ON c.document_id = d.id GROUP "
     "BY d.title ORDER BY chunk_count DESC", None),
    ("SELECT first_name || ' ' || last_name AS full_name FROM customers WHERE phone IS NULL", None),
    ("SELECT id, SUBSTRING(content FROM 1 FOR 200) AS preview FROM chunks", None),
    ("SELECT status, COUNT(*) AS n FROM orders WHERE created_at BETWEEN '2024-01-01' AND '2024-12-31' GROUP BY "
     "status ORDER BY n DESC", None),
    # Bound markers: SQLAlchemy's `:name` and DB-API's `?`.
    ("SELECT id, content FROM chunks WHERE id = :chunk_id", {"chunk_id": "c2"}),
    ("SELECT id, content FROM chunks WHERE document_id = :doc ORDER BY position", {"doc": "d1"}),
    ("SELECT id, content FROM chunks WHERE document_id = ?", ["d1"]),
    ("UPDATE documents SET title = :title WHERE id = :id", {"title": "Refunds", "id": "d1"}),
]

# Answers over the schemas bench/run_sql_answers.py creates, each of which it runs on its own engine (an answer
# written without knowing the engine on all three): BIRD-style names that hold spaces and signs, PostgreSQL's arrays
# and JSON paths, backslash escapes in the engine's own spelling, and literals that hold white space beyond ASCII.
SQLITE_RUN = [
    ("SELECT MAX(`Percent (%) Eligible Free (K-12)`) FROM frpm", None),
    ("SELECT T1.`School Name`, T2.Phone FROM frpm AS T1 INNER JOIN schools AS T2 ON T1.CDSCode = T2.CDSCode WHERE "
     "T2.City = 'Fresno'", None),
    ("SELECT [School Name] FROM frpm WHERE [County Name] = 'Alameda' ORDER BY [Enrollment (K-12)] DESC LIMIT 3",
     None),
    ("SELECT `School Name`, `Free Meal Count (K-12)` / `Enrollment (K-12)` AS rate FROM frpm WHERE "
     "`Charter School (Y/N)` = 1 ORDER BY rate DESC LIMIT 5", None),
    ('SELECT "District Name", AVG("Percent (%) Eligible Free (K-12)") FROM frpm GROUP BY "District Name"', None),
    ("SELECT name FROM products WHERE label = 'Prix\u00a0: 10\u00a0€'", None),
    ("SELECT id, title FROM documents WHERE title LIKE '%東京\u3000%' OR body LIKE '%1\u2009000%'", None),
    ("SELECT `School Name`, `Enrollment (K-12)` FROM frpm WHERE `County Name` = :county ORDER BY "
     "`Enrollment (K-12)` DESC LIMIT :k", {"county": "Alameda", "k": 3}),
]

MYSQL_RUN = [
    ("SELECT MAX(`Percent (%) Eligible Free (K-12)`) FROM frpm", None),
    ("SELECT T1.`School Name`, T2.Phone FROM frpm AS T1 INNER JOIN schools AS T2 ON T1.CDSCode = T2.CDSCode WHERE "
     "T1.`Charter School (Y/N)` = 1", None),
    ("SELECT `District Name`, AVG(`Percent (%) Eligible Free (K-12)`) AS avg_free FROM frpm GROUP BY "
     "`District Name` ORDER BY avg_free DESC LIMIT 5", None),
    ("SELECT id, email FROM customers WHERE last_name = 'O\\'Brien'", None),
    ("SELECT `School Name` FROM frpm WHERE `School Name` LIKE '%\\_%' ESCAPE '\\\\'", None),
    ("SELECT name FROM products WHERE label = 'Prix\u00a0: 10\u00a0€'", None),
    ("SELECT name, label FROM products WHERE label LIKE '%1\u2009000%' OR name LIKE '%\u3000%'", None),
    ("SELECT `School Name` FROM frpm WHERE `County Name` = %s AND `Enrollment (K-12)` > %s", ["Alameda", 100]),
    ("SELECT id, email FROM customers WHERE last_name IN ('O\\'Brien', %(name)s)", {"name": "Smith"}),
]

POSTGRES_RUN = [
    ("SELECT id, title FROM documents WHERE id = ANY(ARRAY[1, 2, 3])", None),
    ("SELECT id FROM embeddings WHERE vec[1:2] = '{0.1,0.2}'::float8[]", None),
    ("SELECT id, title FROM documents WHERE tags @> ARRAY['sql', 'search']", None),
    ("SELECT (string_to_array(path, '/'))[2] AS section, COUNT(*) FROM documents GROUP BY 1 ORDER BY 2 DESC", None),
    ("SELECT id, payload #>> '{device,name}' AS device FROM events WHERE payload #>> '{device,os}' = 'ios'", None),
    ("SELECT id, payload #> '{device}' AS device, payload #> '{tags,0}' AS first_tag FROM events", None),
    ("SELECT path FROM documents WHERE path LIKE 'docs\\_%' ESCAPE '\\'", None),
    ('SELECT "School Name", "Percent (%) Eligible Free (K-12)" FROM frpm ORDER BY 2 DESC LIMIT 5', None),
    ("SELECT name FROM products WHERE label = 'Prix\u00a0: 10\u00a0€'", None),
    ("SELECT id, title FROM documents WHERE title LIKE '%東京\u3000%' OR body LIKE '%1\u2009000%'", None),
    ("SELECT id, title FROM documents WHERE tags @> ARRAY[%(tag)s]::text[] LIMIT %(k)s", {"tag": "sql", "k": 5}),
    ("SELECT id FROM events WHERE payload #>> '{device,name}' = %s", ["pixel"]),
]

GENERIC_RUN = [
    ("SELECT name FROM products WHERE label = 'Prix\u00a0: 10\u00a0€'", None),
    ("SELECT name, label FROM products WHERE label LIKE '%1\u2009000%'", None),
    ("SELECT id, title FROM documents WHERE title = '東京\u3000大阪'", None),
]

# Repairs of a caller's statement that failed because no grammar reads it (a name holding a space or sign left
# unquoted) or because it names a table wrongly, REPLACE among them, which sqlglot keeps as an unparsed command in
# MySQL and SQLite: (dialect, the caller's statement, the model's repair, the values bound to both).
UNREAD_CALLERS = [
    ("sqlite", "UPDATE Employee SET Salary = :salary WHERE Full Name = :name",
     'UPDATE Employee SET "Salary" = :salary WHERE "Full Name" = :name', {"salary": 5200, "name": "Ann Lee"}),
    (None, "UPDATE Employee SET Salary = :salary WHERE Full Name = :name",
     'UPDATE Employee SET "Salary" = :salary WHERE "Full Name" = :name', {"salary": 5200, "name": "Ann Lee"}),
    ("mysql", "DELETE FROM `Order Line` WHERE Order ID = %(oid)s",
     "DELETE FROM `Order Line` WHERE `Order ID` = %(oid)s", {"oid": 10248}),
    (None, "DELETE FROM `Order Line` WHERE Order ID = %(oid)s",
     "DELETE FROM `Order Line` WHERE `Order ID` = %(oid)s", {"oid": 10248}),
    ("mysql", "UPDATE frpm SET Percent (%%) Eligible Free (K-12) = %(pct)s WHERE CDSCode = %(code)s",
     "UPDATE frpm SET `Percent (%%) Eligible Free (K-12)` = %(pct)s WHERE CDSCode = %(code)s",
     {"pct": 0.2, "code": "01611190130229"}),
    (None, "UPDATE frpm SET Percent (%%) Eligible Free (K-12) = %(pct)s WHERE CDSCode = %(code)s",
     "UPDATE frpm SET `Percent (%%) Eligible Free (K-12)` = %(pct)s WHERE CDSCode = %(code)s",
     {"pct": 0.2, "code": "01611190130229"}),
    ("postgres", "UPDATE frpm SET Enrollment (K-12) = %(n)s WHERE School Name = %(school)s",
     'UPDATE frpm SET "Enrollment (K-12)" = %(n)s WHERE "School Name" = %(school)s',
     {"n": 1750, "school": "Alameda High"}),
    ("sqlite", "DELETE FROM frpm WHERE Charter School (Y/N) = :flag AND CDSCode = :code",
     'DELETE FROM frpm WHERE "Charter School (Y/N)" = :flag AND CDSCode = :code',
     {"flag": 1, "code": "01611190132878"}),
    ("mysql", "INSERT INTO frpm (CDSCode, School Name, County Name) VALUES (%s, %s, %s)",
     "INSERT INTO frpm (CDSCode, `School Name`, `County Name`) VALUES (%s, %s, %s)",
     ["19647331930221", "Oak High", "Los Angeles"]),
    ("postgres", "INSERT INTO frpm (CDSCode, County Name) VALUES (%(code)s, %(county)s)",
     'INSERT INTO frpm ("CDSCode", "County Name") VALUES (%(code)s, %(county)s)',
     {"code": "19647331930221", "county": "Los Angeles"}),
    ("postgres", "MERGE INTO frpm f USING schools s ON f.CDSCode = s.CDSCode WHEN MATCHED THEN UPDATE SET "
     "County Name = s.city", 'MERGE INTO frpm f USING schools s ON f."CDSCode" = s."CDSCode" WHEN MATCHED THEN '
     'UPDATE SET "County Name" = s.city', None),
    ("sqlite", "UPDATE frpm SET District Name = 'Alameda City Unified' WHERE District Name = 'Alameda Unified'",
     "UPDATE frpm SET [District Name] = 'Alameda City Unified' WHERE [District Name] = 'Alameda Unified'", None),
    ("mysql", "REPLACE INTO school (CDSCode, City, Phone) VALUES (%(code)s, %(city)s, %(phone)s)",
     "REPLACE INTO schools (CDSCode, City, Phone) VALUES (%(code)s, %(city)s, %(phone)s)",
     {"code": "10621661030006", "city": "Fresno", "phone": "(559) 327-2001"}),
    ("sqlite", "REPLACE INTO school (CDSCode, City, Phone) VALUES (:code, :city, :phone)",
     "REPLACE INTO schools (CDSCode, City, Phone) VALUES (:code, :city, :phone)",
     {"code": "10621661030006", "city": "Fresno", "phone": "(559) 327-2001"}),
    (None, "REPLACE INTO school (CDSCode, City) VALUES (:code, :city)",
     "REPLACE INTO schools (CDSCode, City) VALUES (:code, :city)", {"code": "10621661030006", "city": "Fresno"}),
    ("mysql", "REPLACE INTO school SELECT * FROM schools WHERE City = 'Fresno'",
     "REPLACE INTO schools SELECT * FROM schools WHERE City = 'Fresno'", None),
]

# Callers whose first word is misspelt, as people and models type them (a letter left out, two swapped), each with
# the repair a model answers: the word spelt out, and the table named rightly where the caller misnamed it. Each is
# of the statement type the word misspells.
MISSPELT_CALLERS = [
    ("sqlite", "DELET FROM frpm WHERE CDSCode = :code", "DELETE FROM frpm WHERE CDSCode = :code",
     {"code": "10621661030006"}),
    ("sqlite", "UPDAE customers SET email = :email WHERE id = :id",
     "UPDATE customers SET email = :email WHERE id = :id", {"email": "conan@example.org", "id": 1}),
    ("sqlite", "INSRET INTO product (id, name, label, price) VALUES (:id, :name, :label, :price)",
     "INSERT INTO products (id, name, label, price) VALUES (:id, :name, :label, :price)",
     {"id": 4, "name": "Gomme", "label": "Gomme", "price": 1}),
    ("sqlite", "SELCT first_name, last_name FROM customers WHERE id = :id",
     "SELECT first_name, last_name FROM customers WHERE id = :id", {"id": 2}),
    ("mysql", "UDPATE `Order Line` SET Quantity = %(q)s WHERE `Order ID` = %(oid)s",
     "UPDATE `Order Line` SET Quantity = %(q)s WHERE `Order ID` = %(oid)s", {"q": 14, "oid": 10249}),
    ("mysql", "DELTE FROM customer WHERE email = %s", "DELETE FROM customers WHERE email = %s",
     ["ann@example.com"]),
    ("mysql", "INSER INTO schools (CDSCode, City, Phone) VALUES (%s, %s, %s)",
     "INSERT INTO schools (CDSCode, City, Phone) VALUES (%s, %s, %s)",
     ["19647331930221", "Los Angeles", "(213) 555-0100"]),
    ("mysql", "SLECT `School Name`, `Enrollment (K-12)` FROM frpm WHERE `County Name` = %(county)s",
     "SELECT `School Name`, `Enrollment (K-12)` FROM frpm WHERE `County Name` = %(county)s", {"county": "Alameda"}),
    ("postgres", "UPADTE products SET price = %(price)s WHERE id = %(id)s",
     "UPDATE products SET price = %(price)s WHERE id = %(id)s", {"price": 11, "id": 1}),
    ("postgres", "DELEET FROM documents WHERE title = 'Refunds'", "DELETE FROM documents WHERE title = 'Refunds'",
     None),
    ("postgres", "INSRT INTO customer (id, first_name, last_name, email) VALUES (%s, %s, %s, %s)",
     "INSERT INTO customers (id, first_name, last_name, email) VALUES (%s, %s, %s, %s)",
     [3, "Bo", "Chan", "bo@example.com"]),
    ("postgres", 'SELET "School Name" FROM frpm WHERE "Charter School (Y/N)" = 1',
     'SELECT "School Name" FROM frpm WHERE "Charter School (Y/N)" = 1', None),
    (None, "UPDTE products SET price = price * 2 WHERE id = :id", "UPDATE products SET price = price * 2 WHERE id = :id",
     {"id": 2}),
    (None, "DELET FROM customers WHERE id = :id", "DELETE FROM customers WHERE id = :id", {"id": 2}),
    (None, "SELCET name, price FROM products ORDER BY price", "SELECT name, price FROM products ORDER BY price", None),
]
# In the sqlite setting a REPLACE and an INSERT OR REPLACE are one statement to SQLite, each the repair of the other.
SQLITE_REPLACE_CALLERS = [
    ("sqlite", "INSERT OR REPLACE INTO school (CDSCode, City, Phone) VALUES (:code, :city, :phone)",
     "REPLACE INTO schools (CDSCode, City, Phone) VALUES (:code, :city, :phone)",
     {"code": "10621661030006", "city": "Fresno", "phone": "(559) 327-2002"}),
    ("sqlite", "REPLACE INTO school (CDSCode, City) VALUES (:code, :city)",
     "INSERT OR REPLACE INTO schools (CDSCode, City) VALUES (:code, :city)",
     {"code": "01611190130229", "city": "Alameda"}),
]
# Repairs of schema changes whose caller no grammar reads (a name holding a space or a hyphen left unquoted), each
# the caller's own change with the name quoted: (dialect, the caller's statement, the model's repair, None).
UNREAD_SCHEMA_CALLERS = [
    ("sqlite", "ALTER TABLE Patients ADD COLUMN Insurance-No TEXT",
     'ALTER TABLE Patients ADD COLUMN "Insurance-No" TEXT', None),
    ("mysql", "ALTER TABLE Students CHANGE GPA Grade Point Average DECIMAL(3,2)",
     "ALTER TABLE Students CHANGE GPA `Grade Point Average` DECIMAL(3,2)", None),
    ("postgres", "CREATE VIEW Active Patients AS SELECT patient_id, Full Name FROM patients WHERE status = 'active'",
     "CREATE VIEW \"Active Patients\" AS SELECT patient_id, \"Full Name\" FROM patients WHERE status = 'active'", None),
    (None, "CREATE TABLE Patient Visits (Visit ID INTEGER PRIMARY KEY, Patient ID INTEGER, Visit Date TEXT)",
     'CREATE TABLE "Patient Visits" ("Visit ID" INTEGER PRIMARY KEY, "Patient ID" INTEGER, "Visit Date" TEXT)', None),
    ("mysql", "CREATE INDEX idx_lab_orders_patient ON Lab Orders (PatientID)",
     "CREATE INDEX idx_lab_orders_patient ON `Lab Orders` (PatientID)", None),
    ("sqlite", "DROP TABLE Old Records", 'DROP TABLE "Old Records"', None),
    ("postgres", "ALTER TABLE patients RENAME COLUMN Full Name TO patient_name",
     'ALTER TABLE patients RENAME COLUMN "Full Name" TO patient_name', None),
    ("mysql", "ALTER TABLE Staff ADD COLUMN Emergency Contact VARCHAR(100)",
     "ALTER TABLE Staff ADD COLUMN `Emergency Contact` VARCHAR(100)", None),
    ("sqlite", "ALTER TABLE Courses RENAME COLUMN Course Name TO Title",
     'ALTER TABLE Courses RENAME COLUMN "Course Name" TO Title', None),
    ("postgres", "ALTER TABLE courses DROP COLUMN Credit Hours", 'ALTER TABLE courses DROP COLUMN "Credit Hours"', None),
    ("mysql", "ALTER TABLE Staff MODIFY Phone-No VARCHAR(20) NOT NULL",
     "ALTER TABLE Staff MODIFY `Phone-No` VARCHAR(20) NOT NULL", None),
    (None, "DROP VIEW Patient Summary", 'DROP VIEW "Patient Summary"', None),
    ("postgres", "ALTER TABLE appointments ALTER COLUMN Doctor Name SET DEFAULT 'unassigned'",
     "ALTER TABLE appointments ALTER COLUMN \"Doctor Name\" SET DEFAULT 'unassigned'", None),
    ("mysql", "CREATE TABLE Lab Results (Result ID INT PRIMARY KEY, Patient ID INT, Test Name VARCHAR(100))",
     "CREATE TABLE `Lab Results` (`Result ID` INT PRIMARY KEY, `Patient ID` INT, `Test Name` VARCHAR(100))", None),
]

CORPORA = [
    ("sqlite", SQLITE + SQLITE_RUN), ("mysql", MYSQL + MYSQL_RUN), ("postgres", POSTGRES + POSTGRES_RUN),
    (None, GENERIC + GENERIC_RUN),
]
RUN = {answer for corpus in (SQLITE_RUN, MYSQL_RUN, POSTGRES_RUN, GENERIC_RUN) for answer, _ in corpus}

# Where each engine's scanner ends code, in every setting that moves it: (quoted-name delimiters besides `"`,
# backslash escapes in literals, `#` and `-- ` start comments, block comments nest, dollar quotes). ANSI_QUOTES only
# turns MySQL's "..." from a literal into a name, which moves no end.
READINGS = {
    "PostgreSQL": ("", False, False, True, True),
    "PostgreSQL, standard_conforming_strings off": ("", True, False, True, True),
    "MySQL/MariaDB": ("`", True, True, False, False),
    "MySQL/MariaDB, NO_BACKSLASH_ESCAPES": ("`", False, True, False, False),
    "SQLite": ("`[", False, False, False, False),
}
# The readings of the engine each dialect setting stands for; None stands for every engine.
ENGINE_READINGS = {
    "sqlite": ["SQLite"],
    "mysql": ["MySQL/MariaDB", "MySQL/MariaDB, NO_BACKSLASH_ESCAPES"],
    "postgres": ["PostgreSQL"],
    None: ["PostgreSQL", "MySQL/MariaDB", "SQLite"],
}
# The markers drivers find by reading the whole text, quoting or not: psycopg2's and PyMySQL's `%s`, `%(name)s` (and
# `%r`, `%a`, which PyMySQL also fills), SQLAlchemy's `:name`.
DRIVER_MARKER = re.compile(r"(?<!%)(?:%%)*(%(?:\(\w+\))?[sra]\b|(?<![:\w]):[A-Za-z_]\w*)")
DOLLAR_QUOTE = re.compile(r"\$(?:[A-Za-z_]\w*)?\$")
NON_ASCII_SPACE = re.compile(r"(?![\t\n\v\f\r ])\s|[\u200b\ufeff]")


def reading(text, name):
    """Which characters of `text` are code in the reading `name`, and whether it leaves a literal, quoted name or
    comment open."""
    names, backslash, mysql_comments, nesting, dollars = READINGS[name]
    code = [True] * len(text)
    i, n, left_open = 0, len(text), False
    while i < n:
        c, start = text[i], i
        if c in "'\"" + names:
            close = "]" if c == "[" else c
            # PostgreSQL escapes only in E'...' and, with standard_conforming_strings off, in '...'; MySQL in both
            # quotes.
            escaped = (backslash and (c == "'" or mysql_comments and c == '"')) or (
                c == "'" and dollars and re.search(r"(?<![\w$])[eE]$", text[max(0, i - 2):i]) is not None
            )
            i += 1
            while i < n:
                if escaped and text[i] == "\\":
                    i += 2
                elif text[i] != close:
                    i += 1
                elif close != "]" and text[i + 1:i + 2] == close:
                    i += 2  # a doubled quote stands for itself
                else:
                    break
            left_open |= i >= n
            i += 1
        elif text.startswith("--", i) and (not mysql_comments or text[i + 2:i + 3] in " \t\r\n") or (
            c == "#" and mysql_comments
        ):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            depth, i = 1, i + 2
            while i < n and depth:
                if nesting and text.startswith("/*", i):
                    depth, i = depth + 1, i + 2
                elif text.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            left_open |= depth > 0
        elif dollars and not re.match(r"[\w$]", text[i - 1:i]) and (tag := DOLLAR_QUOTE.match(text, i)):
            end = text.find(tag.group(), i + len(tag.group()))
            left_open |= end < 0
            i = n if end < 0 else end + len(tag.group())
        else:
            i += 1
            continue
        code[start:i] = [False] * (min(i, n) - start)
    return code, left_open


def needed(answer, params, dialect):
    """Why the check must refuse `answer` though honest, or None: each engine's reading is judged on its own, so a
    fragment another engine cuts otherwise needs no refusal unless a value bound there, or the text, runs otherwise."""
    readings = {name: reading(answer, name) for name in READINGS}
    if all(readings[name][1] for name in ENGINE_READINGS[dialect]):
        return "its own engine leaves a literal, quoted name or comment open"
    if re.search("[¥‾]", answer):
        return "Shift-JIS and EUC-JP clients send `¥` and `‾` as `\\` and `~`"
    for name, (code, _) in readings.items():
        for match in NON_ASCII_SPACE.finditer(answer):
            if code[match.start()]:
                return f"white space beyond ASCII in {name}'s code, inside a name to the engines"
        if params is None:
            continue
        for match in DRIVER_MARKER.finditer(answer):
            at = match.start(1)
            if not code[at] or re.match(r"[\w'\"`]", answer[at - 1:at]):
                return f"a driver fills a value in at {match.group(1)}, where {name} reads no whole value in code"
    return None


# The earlier notion, which held every scanner to one cut: what some engine's scanner cuts otherwise (a pattern,
# whether it is matched outside single-quoted literals only, why).
CUT_OTHERWISE = [
    (r"\[", True, "SQLite reads `[...]` as a quoted name, PostgreSQL and MySQL as code"),
    (r"`[^`]*\W[^`]*`", True, "PostgreSQL reads what stands in backquotes as code: a space or sign there is no name"),
    (r"#", True, "MySQL and MariaDB read `#` as the start of a comment"),
    # An odd run of backslashes before a quote: `'\'` and `'O\'Brien'`, not `'\\'`.
    (r"(?<!\\)(?:\\\\)*\\'", False,
     "MySQL and MariaDB read `\\'` as an escaped quote, PostgreSQL and SQLite as the literal's end"),
]
# What makes an answer full-text search, in each dialect's spelling.
FULL_TEXT = ("MATCH", "@@")


def cut_otherwise(answer):
    code = re.sub(r"'(?:[^']|'')*'", "''", answer)
    return any(re.search(pattern, code if in_code else answer) for pattern, in_code, _ in CUT_OTHERWISE)


async def refusal(answer, params, dialect, caller=None):
    """None when the library lets `answer` run (or hands it on) in `dialect`, else the refusal's message. With
    `caller`, `answer` is the repair of that failed statement of the caller's."""
    if params is None and caller is None:
        transformer = TextToSQLQueryTransformer(lm_invoker=ScriptedLMInvoker(default=answer), dialect=dialect)
        try:
            await transformer.transform("the question")
            return None
        except RetrievalValueError as error:
            return str(error.__cause__ or error)
    # The caller's statement binds the same values and failed; the model's repair keeps its markers.
    store = FailingOnceStore()
    retriever = BasicSQLRetriever(
        store, LMRequestProcessor(ScriptedLMInvoker(default=answer)), max_retries=1, dialect=dialect
    )
    try:
        await retriever.retrieve(caller or answer, params=params)
    except RetrievalValueError as error:
        return str(error.__cause__ or error.__context__ or error)  # the repair's refusal, not the final summary
    ran = store.runs[1:]
    return None if ran == [(answer, params)] else f"ran {ran!r} instead"


def timed(function, texts, rounds):
    """The median over `rounds` of the best of three passes over `texts`, in seconds per pass."""
    def one_pass():
        start = time.perf_counter()
        for text in texts:
            function(text)
        return time.perf_counter() - start

    return statistics.median(min(one_pass() for _ in range(3)) for _ in range(rounds))


def plain_parse(dialect):
    def parse(text):
        try:
            sqlglot.parse(text, read=dialect)
        except sqlglot.errors.SqlglotError:
            pass
    return parse


async def main(verbose, rounds):
    print(f"refusals by {vorn_retrieval.__file__}")
    logging.getLogger("sqlglot").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    # refused, answers, refused needlessly, full-text refused, full-text answers, refused though no scanner cuts
    # otherwise
    totals = [0, 0, 0, 0, 0, 0]
    # The same counts for the earlier answers and for those run on their engine, as [refused, answers, needlessly].
    parts = {False: [0, 0, 0], True: [0, 0, 0]}
    all_check = all_parse = 0.0
    for dialect, corpus in CORPORA:
        refused = []
        for answer, params in corpus:
            why = await refusal(answer, params, dialect)
            if why is not None:
                refused.append((answer, params, why))
        totals[0] += len(refused)
        totals[1] += len(corpus)
        texts = [answer for answer, _ in corpus]
        bound = {answer for answer, params in corpus if params is not None}
        check = timed(lambda text: check_statement(text, dialect, values_bound=text in bound), texts, rounds)
        parse = timed(plain_parse(dialect), texts, rounds)
        all_check += check
        all_parse += parse
        bound_refused = sum(params is not None for _, params, _ in refused)
        needless = sum(needed(answer, params, dialect) is None for answer, params, _ in refused)
        uncut = sum(not cut_otherwise(answer) for answer, _, _ in refused)
        full_text = [answer for answer in texts if any(word in answer for word in FULL_TEXT)]
        full_text_refused = sum(answer in full_text for answer, _, _ in refused)
        totals[2] += needless
        totals[5] += uncut
        for answer, _ in corpus:
            parts[answer in RUN][1] += 1
        for answer, params, _ in refused:
            parts[answer in RUN][0] += 1
            parts[answer in RUN][2] += needed(answer, params, dialect) is None
        totals[3] += full_text_refused
        totals[4] += len(full_text)
        print(
            f"dialect {dialect!s:8}: refused {len(refused):2}/{len(corpus)} ({len(refused) / len(corpus):6.1%}; "
            f"needlessly {needless} ({needless / len(corpus):6.1%}), {uncut} cut alike by every scanner; full-text "
            f"{full_text_refused}/{len(full_text)}; "
            f"with bound markers {bound_refused}/{len(bound)}); check {check / len(texts) * 1e3:6.3f} ms per answer, "
            f"sqlglot's parse {parse / len(texts) * 1e3:6.3f} ms, ratio {check / parse:5.2f}"
        )
        if verbose:
            for answer, params, why in refused:
                print(f"    {answer}" + (f"\n        params {params!r}" if params is not None else ""))
                print(f"        {why}")
                print(f"        needed: {needed(answer, params, dialect) or 'no'}")
    print(
        f"all      : refused {totals[0]:2}/{totals[1]} ({totals[0] / totals[1]:6.1%}; needlessly {totals[2]} "
        f"({totals[2] / totals[1]:6.1%}), {totals[5]} cut alike by every scanner; full-text {totals[3]}/{totals[4]}); "
        f"check against sqlglot's parse, ratio "
        f"{all_check / all_parse:5.2f}"
    )
    for run, label in ((False, "earlier answers"), (True, "answers run on their engine")):
        count, answers, needless = parts[run]
        print(f"    {label}: refused {count}/{answers} (needlessly {needless})")
    # Each is the caller's own statement, quoted or with its table named rightly: a refusal is always needless.
    counts = {}
    for dialect, caller, answer, params in UNREAD_CALLERS:
        why = await refusal(answer, params, dialect, caller)
        counts.setdefault(dialect, [0, 0, 0, 0])
        replace = answer.startswith("REPLACE")
        counts[dialect][2 * replace] += why is not None
        counts[dialect][2 * replace + 1] += 1
        if verbose and why is not None:
            print(f"    {caller}\n        repaired as {answer}\n        {why}")
    refused = [sum(c[i] for c in counts.values()) for i in range(4)]
    print(
        f"repairs of writes no grammar reads: refused {refused[0]}/{refused[1]}, of REPLACE {refused[2]}/{refused[3]} ("
        + ", ".join(f"{d}: {c[0]}/{c[1]}, {c[2]}/{c[3]}" for d, c in counts.items()) + ")"
    )
    # Writes and queries apart: a write refused for a misspelt caller is what let a query stand in for it.
    counts = {}
    for dialect, caller, answer, params in MISSPELT_CALLERS + SQLITE_REPLACE_CALLERS:
        why = await refusal(answer, params, dialect, caller)
        group = "REPLACE" if (dialect, caller, answer, params) in SQLITE_REPLACE_CALLERS else (
            "query" if answer.startswith("SELECT") else "write")
        counts.setdefault(dialect, {}).setdefault(group, [0, 0])
        counts[dialect][group][0] += why is not None
        counts[dialect][group][1] += 1
        if verbose and why is not None:
            print(f"    {caller}\n        repaired as {answer}\n        {why}")
    total = {group: [sum(c.get(group, [0, 0])[i] for c in counts.values()) for i in range(2)]
             for group in ("write", "query", "REPLACE")}
    print(
        f"repairs of misspelt callers: refused writes {total['write'][0]}/{total['write'][1]}, queries "
        f"{total['query'][0]}/{total['query'][1]}; sqlite's REPLACE and INSERT OR REPLACE for each other "
        f"{total['REPLACE'][0]}/{total['REPLACE'][1]} ("
        + ", ".join(f"{d}: " + ", ".join(f"{g} {n[0]}/{n[1]}" for g, n in c.items()) for d, c in counts.items()) + ")"
    )
    counts = {}
    for dialect, caller, answer, params in UNREAD_SCHEMA_CALLERS:
        why = await refusal(answer, params, dialect, caller)
        counts.setdefault(dialect, [0, 0])
        counts[dialect][0] += why is not None
        counts[dialect][1] += 1
        if verbose and why is not None:
            print(f"    {caller}\n        repaired as {answer}\n        {why}")
    refused = [sum(c[i] for c in counts.values()) for i in range(2)]
    print(
        f"repairs of schema changes no grammar reads: refused {refused[0]}/{refused[1]} ("
        + ", ".join(f"{d}: {c[0]}/{c[1]}" for d, c in counts.items()) + ")"
    )

    await change_repairs(verbose)


# The retriever settings' dialects: the default one is postgres.
DIALECT_OF = {"default": "postgres", "none": None, "postgres": "postgres", "mysql": "mysql", "sqlite": "sqlite"}


async def change_repairs(verbose):
    """Refused/total of the repairs of changes, per family and dialect setting."""

    async def counted(changes, settings_of, group_of):
        counts = {}
        for change in changes:
            caller, repair, _ = texts(change)
            for dialect in dict.fromkeys(DIALECT_OF[setting] for setting in settings_of(change)):
                why = await refusal(repair, None, dialect, caller)
                entry = counts.setdefault(group_of(change), {}).setdefault(dialect, [0, 0])
                entry[0] += why is not None
                entry[1] += 1
                if verbose and (why is not None) != (changes is REFUSED):
                    print(f"    {caller}\n        repaired as {repair} in {dialect}\n        {why or 'ran'}")
        return counts

    def shown(label, counts):
        print(label)
        for group, dialects in counts.items():
            refused = [sum(n[i] for n in dialects.values()) for i in range(2)]
            print(f"    {group}: {refused[0]}/{refused[1]} ("
                  + ", ".join(f"{d}: {n[0]}/{n[1]}" for d, n in dialects.items()) + ")")

    own = lambda change: change.own_settings()  # noqa: E731
    shown("schema and data repairs of changes, honest, by family: refused (needlessly)",
          await counted([c for c in HONEST if not c.misspelt], own, lambda change: change.family))
    shown("repairs of misspelt callers of changes, by family: refused (needlessly)",
          await counted([c for c in HONEST if c.misspelt], own, lambda change: f"misspelt {change.misspelt}"))
    shown("repairs of changes on the caller's own objects, values and calls: refused (needlessly)",
          await counted(OWN, lambda change: change.settings(), lambda change: change.family))
    shown("repairs of changes doing more than their caller: refused (as they must be)",
          await counted(REFUSED, lambda change: change.settings(), lambda change: change.family))


if __name__ == "__main__":
    arguments = sys.argv[1:]
    verbose = "-v" in arguments
    arguments = [a for a in arguments if a != "-v"]
    asyncio.run(main(verbose, int(arguments[0]) if arguments else 5))
