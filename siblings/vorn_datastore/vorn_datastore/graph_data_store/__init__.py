"""Graph data stores. None of these modules loads a graph framework."""
