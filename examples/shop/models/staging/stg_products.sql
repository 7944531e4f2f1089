select
    id as product_id,
    upper(sku) as sku,
    trim(name) as product_name,
    lower(category) as category,
    cast(price_cents / 100.0 as decimal(10, 2)) as price
from {{ ref('raw_products') }}
