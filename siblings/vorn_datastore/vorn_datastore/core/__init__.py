"""Query records and the scoring shared by the stores."""
