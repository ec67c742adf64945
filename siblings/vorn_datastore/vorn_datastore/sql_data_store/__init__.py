"""SQL data stores. The package itself loads no table library."""
